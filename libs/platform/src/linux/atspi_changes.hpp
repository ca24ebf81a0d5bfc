// The change watch: AT-SPI's object events (children, properties, states, text) counted per
// application as they arrive on GDBus's thread, so a window read earlier can be trusted while
// its applications announced nothing; the objects each event named, so a part of a window
// read earlier can be trusted while none of its objects was named; and the object each
// application last announced as focused. Applications send events only while someone
// registered for them with the registry; unasked for kWatchIdle, the registration is withdrawn
// at the next event. Thread-safe.
#pragma once

#include <gio/gio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv_platform::atspi {

inline constexpr const char* kObjectEvents = "org.a11y.atspi.Event.Object";
inline constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
// The changes a snapshot can see, each with the member its signal has. Not bounds: an
// animated widget announces them at every frame, which costs more to hear than reading the
// window anew; a window that moves, resizes or scrolls is seen by its sampled extents.
inline constexpr std::array<std::pair<const char*, const char*>, 4> kWatchedEvents{{
    {"object:children-changed", "ChildrenChanged"},
    {"object:property-change", "PropertyChange"},
    {"object:state-changed", "StateChanged"},
    {"object:text-changed", "TextChanged"},
}};
// Applications learn of a new event listener from the registry's broadcast: until they surely
// have, a change might go unannounced.
inline constexpr auto kWatchSettles = std::chrono::seconds(1);
inline constexpr auto kWatchIdle = std::chrono::seconds(30);

// The bus's match rule for the object events with signal `member`.
std::string match_rule(const char* member);

class ChangeWatch : public std::enable_shared_from_this<ChangeWatch> {
 public:
  // How many change events each application (by unique name) has sent.
  using Counts = std::map<std::string, std::uint64_t>;

  // Starts counting on a new connection (forgetting the old one's names). Owned by a
  // std::shared_ptr, which the connection's filter shares.
  void attach(GDBusConnection* c);
  // Marks the watch as wanted now (see kWatchIdle).
  void use();
  bool registered() const { return registered_.load(); }
  // The registration succeeded at `at`.
  void registered_at(std::chrono::steady_clock::time_point at);
  // Counts, once the registration has settled; nullopt before.
  std::optional<Counts> counts() const;
  Counts counts_now() const;
  // A mark of the events heard so far, for quiet_since; nullopt while changes may go unheard
  // (as counts()).
  std::optional<std::uint64_t> mark() const;
  // Whether no object at `paths` of application `bus_name` announced a change after `mark`,
  // every change having been heard since.
  bool quiet_since(std::uint64_t mark, const std::string& bus_name,
                   const std::vector<std::string>& paths) const;
  // The object of application `bus_name` that last announced it gained the focus (and has not
  // announced losing it since the registration); nullopt when none did.
  std::optional<std::string> focused_path(const std::string& bus_name) const;

 private:
  void take(const char* sender, GDBusMessage* message);
  // Registered long enough that applications surely announce their changes. Under mutex_.
  bool settled() const;
  void withdraw_if_idle(GDBusConnection* c);

  mutable std::mutex mutex_;
  Counts counts_;
  // Toolkits repeat events that change nothing (GTK re-announces a check box's state when it
  // is read): a state or property announced with the value last announced is no change.
  std::map<std::string, std::string, std::less<>> last_;
  std::map<std::string, std::string> focused_;
  // Events heard, and the one each object (sender, newline, path) last announced a change
  // with; marks before heard_from_ may have missed some (an unheard time, a forgotten object).
  std::uint64_t events_ = 0;
  std::uint64_t heard_from_ = 0;
  std::unordered_map<std::string, std::uint64_t> changed_;
  std::optional<std::chrono::steady_clock::time_point> since_;
  std::atomic<bool> registered_{false};
  std::atomic<std::chrono::steady_clock::rep> used_at_{0};
};

}  // namespace qv_platform::atspi
