#include "quen_lo_app_lib/config.hpp"

#include <cstdlib>

#include "qv_support/utf8.hpp"

namespace quen_lo_app_lib::config {

std::string pick(const std::optional<std::string>& value, std::string_view default_value) {
  if (!value || !qv_support::utf8::is_valid(*value)) return std::string(default_value);
  const std::string_view trimmed = qv_support::utf8::trim_whitespace(*value);
  return std::string(trimmed.empty() ? default_value : trimmed);
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !qv_support::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace quen_lo_app_lib::config
