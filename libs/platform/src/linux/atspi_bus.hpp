// The accessibility bus and the calls made on it: one private GDBus connection, requests sent
// in batches whose replies are taken as GDBus's thread reads them, and the small value types
// (objects, extents) the other AT-SPI files share. Safe from any thread.
//
// Requests to one application are paced: at most kInFlight wait for their answer at a time,
// a batch given a ReadBudget stops sending when it is spent, and requests still unanswered
// when a batch gives up hold back that application's next requests until it has answered
// them (or a time-out passes), so a slow application is never sent a pile of work.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "atspi_changes.hpp"
#include "atspi_types.hpp"
#include "atspi_window_cache.hpp"
#include "qv_platform/accessibility.hpp"

namespace qv_platform::atspi {

// How much one read of a window may ask of its application: a time after which no request
// is sent and a number of requests. Shared by the reads that continue it (the children of
// what it left unread), so the whole snapshot stays within it.
struct ReadBudget {
  ReadBudget(std::chrono::steady_clock::time_point until, int requests)
      : until(until), requests(requests) {}
  const std::chrono::steady_clock::time_point until;
  std::atomic<int> requests;
  std::atomic<bool> spent{false};  // some request was not sent, or found the application busy

  // Whether one more request may be sent now; counts it when so.
  bool take();
};

class ObjectCache;
class RowCache;

class Bus {
 public:
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The connection, opened (again) when needed; nullptr while the bus cannot be reached.
  std::shared_ptr<GDBusConnection> connection();

  // One request of a batch; `params` (floating, or a reference of the caller's) is consumed
  // by call_all.
  struct Request {
    const Ref* ref;
    const char* interface;
    const char* method;
    GVariant* params;
    const char* reply_type;
  };

  // The replies of `requests`, in order, each bounded by `timeout_ms`; sent as a pipeline of
  // at most kInFlight requests per application. With a budget, what it does not allow is not
  // sent (kCannotComplete). A request to an application still owing answers to an earlier
  // batch waits for them first.
  std::vector<std::expected<Variant, ax::AxError>> call_all(std::vector<Request> requests,
                                                            int timeout_ms,
                                                            ReadBudget* budget = nullptr);

  // One method call answered with `reply_type`; `params` is consumed.
  std::expected<Variant, ax::AxError> call(const Ref& ref, const char* interface,
                                           const char* method, GVariant* params,
                                           const char* reply_type, int timeout_ms);

  // The value of a property (unwrapped from its variant).
  std::expected<Variant, ax::AxError> property(const Ref& ref, const char* interface,
                                               const char* name, int timeout_ms);

  std::expected<std::vector<Ref>, ax::AxError> applications(int timeout_ms);
  // The process of a connection on the bus (cached: unique names are never reused).
  std::optional<std::int32_t> process_of(const std::string& bus_name, int timeout_ms);
  std::optional<Ref> application_of(std::int32_t pid, int timeout_ms);

  int timeout_ms(const std::string& bus_name) const;
  void set_application_timeout(const std::string& bus_name, std::optional<int> ms);
  void set_default_timeout(std::optional<int> ms);

  // Change counts of every application once applications surely announce their changes
  // (registering when needed); nullopt before.
  std::optional<ChangeWatch::Counts> change_counts();
  ChangeWatch& changes() { return *changes_; }
  WindowCache& windows() { return windows_; }
  ObjectCache& objects() { return *objects_; }
  RowCache& rows() { return *rows_; }

 private:
  struct Replies;
  void register_for_changes();

  std::mutex connection_mutex_;  // held while connecting, which may take seconds
  std::shared_ptr<GDBusConnection> connection_;
  std::optional<std::chrono::steady_clock::time_point> failed_at_;
  mutable std::mutex mutex_;
  std::map<std::string, std::int32_t> pids_;
  std::map<std::string, int> app_timeouts_;
  int default_timeout_ms_ = kDefaultTimeoutMs;
  const std::shared_ptr<ChangeWatch> changes_ = std::make_shared<ChangeWatch>();
  const std::shared_ptr<Replies> replies_;
  WindowCache windows_;
  const std::unique_ptr<ObjectCache> objects_;
  const std::unique_ptr<RowCache> rows_;
  bool cannot_register_ = false;
};

// A connection of its own to the session bus (not the accessibility bus); nullptr without one.
// Never autolaunches a bus.
std::shared_ptr<GDBusConnection> open_session_bus();

}  // namespace qv_platform::atspi
