// Small text helpers shared by the capture sources. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_capture::detail {

// `text` without Unicode white space at either end (ASCII white space only when the
// text is not valid UTF-8).
std::string_view trim(std::string_view text);

// Unsigned decimal with an optional leading "+", nothing else; nullopt on overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

// Splits at "\n"; a final "\n" starts no further line; one "\r" ending a line is removed.
std::vector<std::string_view> split_lines(std::string_view text);

// Splits at runs of Unicode white space, dropping empty tokens.
std::vector<std::string_view> split_whitespace(std::string_view text);

}  // namespace qv_capture::detail
