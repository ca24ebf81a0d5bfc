#include "text.hpp"

#include <limits>

#include "qv_support/utf8.hpp"

namespace qv_capture::detail {
namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Byte ranges of the characters of valid UTF-8 `text`, with whether each is white space.
struct CharSpan {
  std::size_t begin, end;
  bool space;
};

std::vector<CharSpan> chars(std::string_view text) {
  std::vector<CharSpan> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = pos;
    auto c = qv_support::utf8::decode_next(text, pos);
    if (!c) return {};
    out.push_back({begin, pos, qv_support::utf8::is_unicode_whitespace(*c)});
  }
  return out;
}

}  // namespace

std::string_view trim(std::string_view text) {
  if (!qv_support::utf8::is_valid(text)) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
  }
  return qv_support::utf8::trim_whitespace(text);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto value = parse_u64(text);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  const auto spans = chars(text);
  if (spans.empty() && !text.empty()) {  // not valid UTF-8: ASCII white space only
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && is_ascii_space(text[i])) ++i;
      const std::size_t start = i;
      while (i < text.size() && !is_ascii_space(text[i])) ++i;
      if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    return tokens;
  }
  std::optional<std::size_t> start;
  for (const auto& c : spans) {
    if (c.space) {
      if (start) tokens.push_back(text.substr(*start, c.begin - *start));
      start.reset();
    } else if (!start) {
      start = c.begin;
    }
  }
  if (start) tokens.push_back(text.substr(*start));
  return tokens;
}

}  // namespace qv_capture::detail
