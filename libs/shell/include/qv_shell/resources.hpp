// Objects the page refers to by number (resource ids, e.g. an update handle), valid for the
// life of the process. Thread-safe.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qv_shell {

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  // Stores `value` and returns its new id (never reused within the process).
  template <typename T>
  ResourceId add(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    ResourceId rid = next_++;
    entries_.emplace(rid, std::move(value));
    return rid;
  }
  // The object under `rid` when it exists and is a T; nullptr otherwise.
  template <typename T>
  std::shared_ptr<T> get(ResourceId rid) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return nullptr;
    auto* p = std::any_cast<std::shared_ptr<T>>(&it->second);
    return p != nullptr ? *p : nullptr;
  }
  // Forgets `rid`; false when it was not there.
  bool close(ResourceId rid) {
    std::lock_guard lock(mutex_);
    return entries_.erase(rid) > 0;
  }

 private:
  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::unordered_map<ResourceId, std::any> entries_;
};

}  // namespace qv_shell
