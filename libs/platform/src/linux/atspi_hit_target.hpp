// Which element a press means: when the hit test ends on text, the text of a link or a
// button (a browser's static text inside a link, a label inside a button) stands for that
// link or button, as the other platform's hit test answers; and a combo box whose popup the
// press itself opened stands for the item the popup put under the pointer. Pure, safe from
// any thread.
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

// The AT-SPI role of the element at `depth` on the hit test's path (0: its window), nullopt
// below its end or when it could not be read.
using RoleAt = std::function<std::optional<std::uint32_t>(std::size_t depth)>;

// Roles a popup has, as a window of its own or below the combo box that opened it: a menu,
// a list, a window (GTK's and Chromium's popups; main windows are frames and dialogs).
bool is_popup(std::uint32_t role);

// How much of a hit test's path of `length` elements stands, when no popup was at the
// position as it was pressed: up to the first combo box whose next element is its popup (a
// menu, a list or a window; the press opened it over the combo box), else all of it.
std::size_t before_opened_popup(std::size_t length, const RoleAt& role_at);

}  // namespace qv_platform::atspi
