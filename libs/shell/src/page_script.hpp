// The script texts the shell evaluates in a page: replies, channel deliveries, and the page
// scripts it installs. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv_shell::detail {

// JSON text made safe to place in script: U+2028 and U+2029, which may stand raw inside JSON
// strings, are written as escapes. `json` must be valid JSON; the result means the same value.
std::string json_for_script(std::string_view json);

// window["_<id>"]?.(<json>) — calls the page's callback `id` with the JSON value, if it is
// still there. `json` must be valid JSON.
std::string callback_script(std::uint32_t id, std::string_view json);

// window["_<id>"]?.({"index":<index>,"message":<json>}) — one channel message inline.
std::string channel_message_script(std::uint32_t id, std::uint32_t index, std::string_view json);
// window["_<id>"]?.({"index":<index>,"fetch":true}) — the page fetches the message itself.
std::string channel_fetch_script(std::uint32_t id, std::uint32_t index);

// Acts on presses on elements that carry `data-qv-drag-region` themselves (not on their
// children): a left-button press starts a move drag, the second press of a double click
// toggles maximisation. The attribute value "false" switches an element off.
std::string_view drag_region_script();

}  // namespace qv_shell::detail
