// UTF-8 checks and repair for text that arrives from the operating system or a peer.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv_support::utf8 {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid(std::string_view text);

// Copies `text`, replacing each maximal invalid subsequence with U+FFFD (the same
// rule as the Unicode standard's recommended practice), so writers never fail on it.
std::string sanitize(std::string_view text);

// Decodes one scalar value at `pos` of valid UTF-8 and advances `pos`; nullopt when the
// bytes there are not a valid sequence (pos is then left unchanged).
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `c`, which must be a Unicode scalar value (at most
// U+10FFFF, not a surrogate).
void append(std::string& out, char32_t c);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// `text` without Unicode white space at either end. Bytes that are not valid UTF-8 count as
// content, never as white space.
std::string_view trim_whitespace(std::string_view text);

}  // namespace qv_support::utf8
