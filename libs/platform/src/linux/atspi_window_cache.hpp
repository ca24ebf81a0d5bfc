// The window cache: the elements of a few windows read earlier, handed out again while nothing
// says the window changed, and the elements of the latest read by object (a snapshot reads its
// focus chain right after its walk). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "atspi_changes.hpp"
#include "atspi_types.hpp"

namespace qv_platform::atspi {

// At most this long, so an application that leaves a change unannounced is read afresh soon.
inline constexpr auto kKeptFor = std::chrono::seconds(10);
inline constexpr auto kRecentReuse = std::chrono::milliseconds(200);
inline constexpr std::size_t kPositionSamples = 8;

class Bus;

class WindowCache {
 public:
  // Elements read, by object.
  using Recent = std::map<std::pair<std::string, std::string>, std::weak_ptr<ax::AxElement>>;

  // The children of a window read whole, with what tells whether they still hold: the
  // window's extents, those of elements spread over the read, and the change counts of every
  // application read, as they were when the read began.
  struct Kept {
    Ref window;
    Extents extents;
    std::vector<std::pair<Ref, Extents>> samples;
    ChangeWatch::Counts counts;
    std::vector<ax::AxElementRef> children;
    Recent recent;
    std::chrono::steady_clock::time_point read_at;
  };

  void keep(Kept kept);
  // What reads of a window found of its size. Big is for good; small holds while its
  // application announces few changes (a folder being filled, a page loading announce many).
  enum class Size { kUnknown, kSmall, kBig };
  // Whether `window` was found small and its application has announced at most a few
  // changes since (`changes`: its count now).
  bool small(const Ref& window, std::uint64_t changes);
  void set_size(const Ref& window, Size size, std::uint64_t changes);
  // The read of `window`, when one younger than kKeptFor is kept.
  std::shared_ptr<const Kept> find(const Ref& window);
  void drop(const std::shared_ptr<const Kept>& kept);
  void clear();

  // The elements of the latest read (merged into a fresh one's when `merge`).
  void remember(Recent elements, bool merge = false);
  ax::AxElementRef recent(const Ref& ref);
  // The elements of application `bus_name` in the latest read, when it is fresh.
  std::vector<ax::AxElementRef> recent_of(const std::string& bus_name);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<const Kept>> kept_;
  std::map<std::pair<std::string, std::string>, std::pair<Size, std::uint64_t>> sizes_;
  Recent recent_;
  std::chrono::steady_clock::time_point recent_at_;
};

// The children of `window` read earlier, when none of the applications they came from has
// announced a change since and the window and the sampled elements are where they were. A
// round trip to each application first: the events it sent before have arrived by its reply.
std::optional<std::vector<ax::AxElementRef>> kept_children(Bus& bus, const Ref& window,
                                                           int timeout_ms);

}  // namespace qv_platform::atspi
