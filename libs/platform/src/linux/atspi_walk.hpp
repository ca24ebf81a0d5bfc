// The subtree walk: what is on screen below an element, with the facts of every object, read
// level by level in pipelined rounds (the facts of a level, then the children of what of it
// is on screen). It asks only about what can be seen: a subtree whose extents lie outside the
// visible area (the window, narrowed by the scrolling areas, tables and lists above) is not
// descended, a long list of children is searched by index for its visible run instead of
// being listed whole, and the whole read stays within its ReadBudget, ending with what it has.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atspi_bus.hpp"
#include "atspi_facts.hpp"
#include "atspi_read_cache.hpp"
#include "atspi_window_cache.hpp"

namespace qv_platform::atspi {

// A window read may ask this much of its application (and the reads that continue it).
inline constexpr auto kReadTime = std::chrono::milliseconds(150);
inline constexpr int kReadRequests = 4000;
// Levels below an element that one read goes down: deeper than a snapshot walks.
inline constexpr int kReadDepth = 14;
// Past this many children, an element's children are searched by index for those in view.
inline constexpr std::int32_t kListedChildren = 100;

struct TreeLimits {
  int depth = kReadDepth;
  std::optional<Extents> clip;  // what can be seen of the roots; none: not known
  std::shared_ptr<ReadBudget> budget;
  int timeout_ms = kDefaultTimeoutMs;
  bool only_on_screen = true;
  bool keep = false;  // what is read below each root is kept too (TreeRead::by_root)
};

struct TreeRead {
  std::vector<ax::AxElementRef> roots;  // those on screen, in order
  WindowCache::Recent recent;
  bool whole = true;        // false: the budget ended the read, or an object did not answer
  std::size_t objects = 0;  // objects asked about
  bool long_lists = false;  // some object had more than kListedChildren children
  // With TreeLimits::keep, for each root given, in order: its element (null when it is not
  // on screen), the facts of its subtree (none when part of it was read apart), and the path
  // of every object asked about for it.
  struct Root {
    ax::AxElementRef element;
    std::optional<KeptTree> tree;
    std::vector<std::string> paths;
  };
  std::vector<Root> by_root;
};

using MakeElement = std::function<ax::AxElementRef(Ref, Facts)>;

// A child of a long list's visible run, with the extents its search read (none: it has no
// place yet).
struct Placed {
  std::optional<Ref> ref;
  std::optional<Extents> extents;
};
using TakeRun = std::function<bool(std::vector<Placed>)>;

// The area that the children of an object with `facts` can be seen in: `clip` narrowed by
// the object's extents when it scrolls or holds rows (a window, scroll area, viewport,
// document, table, tree or list).
std::optional<Extents> clip_for_children(const Facts& facts, const std::optional<Extents>& clip);

// The children of `parent` (which counts `child_count` of them; nullopt: not known) that can
// be seen in `clip`: all of them when they are few, else the first few and the run of
// indices whose extents meet `clip` (lists and tables keep their children in reading order).
std::expected<std::vector<Ref>, ax::AxError> list_children(Bus& bus, const Ref& parent,
                                                           std::optional<std::int32_t> child_count,
                                                           const std::optional<Extents>& clip,
                                                           ReadBudget* budget, int timeout_ms);

// The elements of `roots` on screen, with their facts and theirs below them. `placed`, when
// given, holds the extents of roots found in a visible run (then taken as shown there).
TreeRead read_tree(Bus& bus, std::vector<Ref> roots, std::optional<std::uint32_t> parent_role,
                   bool plugged, const TreeLimits& limits, const MakeElement& make,
                   std::vector<std::optional<Extents>> placed = {});

}  // namespace qv_platform::atspi
