#include "atspi_read_cache.hpp"

#include "atspi_window_cache.hpp"

namespace qv_platform::atspi {

namespace {

// A few screens of a few programs.
constexpr std::size_t kObjects = 8000;
constexpr std::size_t kRows = 1000;

bool young(std::chrono::steady_clock::time_point read_at) {
  return std::chrono::steady_clock::now() - read_at < kKeptFor;
}

// Room for one more in `map`: what is too old to be taken goes first, then everything.
template <typename Map, typename ReadAt>
void make_room(Map& map, std::size_t most, ReadAt read_at) {
  if (map.size() < most) return;
  std::erase_if(map, [&read_at](const auto& entry) { return !young(read_at(entry.second)); });
  if (map.size() >= most) map.clear();
}

}  // namespace

void ObjectCache::keep(const Ref& ref, KeptObject object) {
  std::lock_guard lock(mutex_);
  make_room(objects_, kObjects, [](const KeptObject& o) { return o.read_at; });
  objects_.insert_or_assign({ref.bus_name, ref.path}, std::move(object));
}

std::optional<KeptObject> ObjectCache::find(const Ref& ref, const ChangeWatch& changes) {
  std::optional<KeptObject> found;
  {
    std::lock_guard lock(mutex_);
    auto it = objects_.find({ref.bus_name, ref.path});
    if (it == objects_.end()) return std::nullopt;
    if (!young(it->second.read_at)) {
      objects_.erase(it);
      return std::nullopt;
    }
    found = it->second;
  }
  if (!changes.quiet_since(found->mark, ref.bus_name, {ref.path})) return std::nullopt;
  return found;
}

void ObjectCache::clear() {
  std::lock_guard lock(mutex_);
  objects_.clear();
}

void RowCache::keep(Row row) {
  std::lock_guard lock(mutex_);
  make_room(rows_, kRows, [](const std::shared_ptr<const Row>& r) { return r->read_at; });
  auto key = std::pair(row.tree.ref.bus_name, row.tree.ref.path);
  rows_[std::move(key)] = std::make_shared<const Row>(std::move(row));
}

std::shared_ptr<const RowCache::Row> RowCache::find(const Ref& ref, const Extents& extents,
                                                    const ChangeWatch& changes) {
  std::shared_ptr<const Row> row;
  {
    std::lock_guard lock(mutex_);
    auto it = rows_.find({ref.bus_name, ref.path});
    if (it == rows_.end()) return nullptr;
    row = it->second;
    if (!young(row->read_at) || row->extents.width != extents.width ||
        row->extents.height != extents.height) {
      rows_.erase(it);
      return nullptr;
    }
  }
  if (!changes.quiet_since(row->mark, ref.bus_name, row->paths)) return nullptr;
  return row;
}

std::optional<RowCache::Start> RowCache::start(const Ref& list) {
  std::lock_guard lock(mutex_);
  auto it = starts_.find({list.bus_name, list.path});
  if (it == starts_.end()) return std::nullopt;
  return it->second;
}

void RowCache::set_start(const Ref& list, Start start) {
  constexpr std::size_t kLists = 256;
  std::lock_guard lock(mutex_);
  if (starts_.size() >= kLists) starts_.clear();
  starts_.insert_or_assign({list.bus_name, list.path}, start);
}

void RowCache::clear() {
  std::lock_guard lock(mutex_);
  rows_.clear();
  starts_.clear();
}

}  // namespace qv_platform::atspi
