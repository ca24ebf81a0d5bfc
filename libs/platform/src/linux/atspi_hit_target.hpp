// Which element a press means when the hit test ends on text: the text of a link or a
// button (a browser's static text inside a link, a label inside a button) stands for that
// link or button, as the other platform's hit test answers. Pure, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace qv_platform::atspi {

// The AT-SPI role of the element `up` levels above the one hit (0: the element hit itself),
// nullopt above the top of the hit test's path or when it could not be read.
using RoleAbove = std::function<std::optional<std::uint32_t>(std::size_t up)>;

// How many levels above the element hit its target is: the link or button that holds it when
// it is text, through at most a few plain containers (a paragraph, a section); else 0. Asks
// `role_above` only as far as it needs.
std::size_t levels_to_target(const RoleAbove& role_above);

}  // namespace qv_platform::atspi
