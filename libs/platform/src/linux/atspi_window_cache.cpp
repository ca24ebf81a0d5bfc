#include "atspi_window_cache.hpp"

#include <algorithm>

#include "atspi_bus.hpp"

namespace qv_platform::atspi {

void WindowCache::keep(Kept kept) {
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&kept](const auto& k) { return k->window == kept.window; });
  // A few windows, for a user going back and forth between them.
  constexpr std::size_t kKeptWindows = 4;
  if (kept_.size() >= kKeptWindows) kept_.erase(kept_.begin());
  kept_.push_back(std::make_shared<const Kept>(std::move(kept)));
}

std::shared_ptr<const WindowCache::Kept> WindowCache::find(const Ref& window) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(kept_.begin(), kept_.end(),
                         [&window](const auto& k) { return k->window == window; });
  if (it == kept_.end()) return nullptr;
  if (std::chrono::steady_clock::now() - (*it)->read_at >= kKeptFor) {
    kept_.erase(it);
    return nullptr;
  }
  return *it;
}

void WindowCache::drop(const std::shared_ptr<const Kept>& kept) {
  std::lock_guard lock(mutex_);
  std::erase(kept_, kept);
}

bool WindowCache::small(const Ref& window, std::uint64_t changes) {
  constexpr std::uint64_t kFewChanges = 100;
  std::lock_guard lock(mutex_);
  auto it = sizes_.find({window.bus_name, window.path});
  return it != sizes_.end() && it->second.first == Size::kSmall &&
         changes - it->second.second <= kFewChanges;
}

void WindowCache::set_size(const Ref& window, Size size, std::uint64_t changes) {
  std::lock_guard lock(mutex_);
  constexpr std::size_t kWindows = 64;
  if (sizes_.size() >= kWindows) sizes_.clear();
  auto& entry = sizes_[{window.bus_name, window.path}];
  if (entry.first == Size::kBig) return;
  entry = {size, changes};
}

void WindowCache::clear() {
  std::lock_guard lock(mutex_);
  kept_.clear();
}

void WindowCache::remember(Recent elements, bool merge) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (merge && now - recent_at_ < kRecentReuse) {
    elements.merge(recent_);
  }
  recent_ = std::move(elements);
  recent_at_ = now;
}

ax::AxElementRef WindowCache::recent(const Ref& ref) {
  std::lock_guard lock(mutex_);
  if (std::chrono::steady_clock::now() - recent_at_ >= kRecentReuse) return nullptr;
  auto it = recent_.find({ref.bus_name, ref.path});
  return it != recent_.end() ? it->second.lock() : nullptr;
}

std::vector<ax::AxElementRef> WindowCache::recent_of(const std::string& bus_name) {
  std::vector<ax::AxElementRef> out;
  std::lock_guard lock(mutex_);
  if (std::chrono::steady_clock::now() - recent_at_ >= kRecentReuse) return out;
  for (auto it = recent_.lower_bound({bus_name, std::string()});
       it != recent_.end() && it->first.first == bus_name; ++it) {
    if (auto e = it->second.lock()) out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::vector<ax::AxElementRef>> kept_children(Bus& bus, const Ref& window,
                                                           int timeout_ms) {
  bus.changes().use();
  if (!bus.changes().registered()) return std::nullopt;  // changes went unheard
  auto kept = bus.windows().find(window);
  if (!kept) return std::nullopt;
  std::vector<Ref> others;
  for (const auto& [name, count] : kept->counts) {
    if (name != window.bus_name) others.push_back(Ref{name, kRootPath});
  }
  std::vector<Bus::Request> requests;
  const auto extents_of_ref = [&requests](const Ref& ref) {
    requests.push_back({&ref, kComponent, "GetExtents", screen_extents_params(), "((iiii))"});
  };
  extents_of_ref(window);
  for (const auto& sample : kept->samples) extents_of_ref(sample.first);
  for (const auto& o : others) {
    requests.push_back({&o, "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr});
  }
  auto replies = bus.call_all(std::move(requests), timeout_ms);
  const bool unchanged = [&] {
    if (std::any_of(replies.begin(), replies.end(), [](const auto& r) { return !r; })) {
      return false;
    }
    const auto same = [](const Variant& reply, const Extents& e) {
      const Extents now = extents_of(reply.get());
      return now.x == e.x && now.y == e.y && now.width == e.width && now.height == e.height;
    };
    if (!same(*replies[0], kept->extents)) return false;
    for (std::size_t i = 0; i < kept->samples.size(); ++i) {
      if (!same(*replies[1 + i], kept->samples[i].second)) return false;
    }
    const auto counts = bus.changes().counts_now();
    return std::all_of(kept->counts.begin(), kept->counts.end(), [&counts](const auto& c) {
      auto it = counts.find(c.first);
      return (it != counts.end() ? it->second : 0) == c.second;
    });
  }();
  if (!unchanged) {
    bus.windows().drop(kept);
    return std::nullopt;
  }
  bus.windows().remember(kept->recent);
  return kept->children;
}

}  // namespace qv_platform::atspi
