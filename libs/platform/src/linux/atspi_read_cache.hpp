// Reads kept for the next snapshot: what was read of an object (and of the rows of long lists)
// is taken again while none of the objects announced a change since (the change watch names
// the object of every event), so a program that stays as it was, or scrolls, or changes one
// field, is asked only about what changed and where things are now. Kept at most kKeptFor,
// so an application that leaves a change unannounced is read afresh soon. Thread-safe.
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
#include "atspi_facts.hpp"

namespace qv_platform::atspi {

// What was read of one object apart from its place: its facts (no extents, elements, budget
// or clip) and the children it listed.
struct KeptObject {
  Facts facts;
  std::optional<std::vector<Ref>> children;  // none: not listed
  std::uint64_t mark = 0;                    // the change watch's, before the read
  std::chrono::steady_clock::time_point read_at;
};

class ObjectCache {
 public:
  void keep(const Ref& ref, KeptObject object);
  // What was read of `ref`, while it is young and announced no change since.
  std::optional<KeptObject> find(const Ref& ref, const ChangeWatch& changes);
  void clear();

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, KeptObject> objects_;
};

// An object read with its subtree, where it was: its facts (without elements, budget or
// clip) and those of the children read.
struct KeptTree {
  Ref ref;
  Facts facts;
  std::optional<std::vector<KeptTree>> kids;  // none: its children were not read
};

// The children of long lists (a table's rows, a file list's cells) read to their depth: one
// found again elsewhere in the list is rebuilt where it is now, at no cost to its application.
class RowCache {
 public:
  struct Row {
    KeptTree tree;
    Extents extents;                 // the row's, when read
    std::uint64_t mark = 0;          // the change watch's, before the read
    std::vector<std::string> paths;  // of every object read for it
    std::chrono::steady_clock::time_point read_at;
  };

  void keep(Row row);
  // Where the rows in view of a list began when it was read last: that child, its height,
  // and the list's top then.
  struct Start {
    std::int32_t index = 0;
    double row_height = 0;
    double list_y = 0;
  };
  std::optional<Start> start(const Ref& list);
  void set_start(const Ref& list, Start start);
  // The row read at `ref`, now at `extents`: while it is young, of the same size, and none of
  // its objects announced a change since it was read.
  std::shared_ptr<const Row> find(const Ref& ref, const Extents& extents,
                                  const ChangeWatch& changes);
  void clear();

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const Row>> rows_;
  std::map<std::pair<std::string, std::string>, Start> starts_;
};

}  // namespace qv_platform::atspi
