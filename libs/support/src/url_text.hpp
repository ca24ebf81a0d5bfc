// The code points of URL text and the URL Standard's percent-encode sets, shared by the parser's
// state machine and its host parser. Internal to qv_support; pure functions, safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qv_support/url.hpp"

namespace qv_support::url_detail {

using CodePoints = std::u32string;

// Past the last code point; no scalar value has it.
constexpr char32_t kEof = 0xFFFFFFFF;

inline std::unexpected<UrlParseError> failure(std::string_view reason) {
  return std::unexpected(UrlParseError{reason});
}

inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

inline std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Percent-encode sets, as predicates on ASCII; everything past U+007E is in every set.
inline bool in_c0_control_set(char32_t c) { return c < 0x20 || c > 0x7E; }
inline bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
inline bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
inline bool in_special_query_set(char32_t c) { return in_query_set(c) || c == '\''; }
inline bool in_path_set(char32_t c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
inline bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

using EncodeSet = bool (*)(char32_t);

// Appends `c`, percent-encoding its UTF-8 bytes when it is in `in_set`.
void percent_encode(std::string& out, char32_t c, EncodeSet in_set);
std::string percent_encode(const CodePoints& text, EncodeSet in_set);

std::string to_utf8(const CodePoints& text);

// Bytes that are not UTF-8 become U+FFFD, so every later step sees scalar values only.
CodePoints decode(std::string_view bytes);

}  // namespace qv_support::url_detail
