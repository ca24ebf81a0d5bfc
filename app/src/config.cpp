#include "quen_lo_app_lib/config.hpp"

#include <cstdlib>

#include "qv_support/utf8.hpp"

namespace quen_lo_app_lib::config {

std::string pick(const std::optional<std::string>& value, std::string_view default_value) {
  if (!value || !qv_support::utf8::is_valid(*value)) return std::string(default_value);
  const std::string_view text = *value;
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = *qv_support::utf8::decode_next(text, pos);
    if (!qv_support::utf8::is_unicode_whitespace(c)) {
      if (begin == text.size()) begin = start;
      end = pos;
    }
  }
  if (begin >= end) return std::string(default_value);
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !qv_support::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace quen_lo_app_lib::config
