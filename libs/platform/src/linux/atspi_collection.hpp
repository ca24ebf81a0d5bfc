// The whole read of a small window: the application's Collection interface names every
// showing descendant with its role and states in a handful of searches, and one more round
// reads their properties, extents and values. Cheap for a small window, a long search
// through the whole tree of a big one: only windows whose last read found them small are
// read this way (see WindowCache::small), and a first search that finds more than
// kSubtreeObjects ends it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "atspi_walk.hpp"

namespace qv_platform::atspi {

// Past this many objects on screen, a window is read level by level.
inline constexpr std::size_t kSubtreeObjects = 600;

// Everything on screen below `window` (of role `own_role`, at `extents`), with its facts;
// nullopt when the application cannot answer it that way (no Collection interface, too many
// objects). A socket's embedded tree is read level by level.
std::optional<TreeRead> read_collection(Bus& bus, const Ref& window, std::uint32_t own_role,
                                        const TreeLimits& limits, const MakeElement& make);

}  // namespace qv_platform::atspi
