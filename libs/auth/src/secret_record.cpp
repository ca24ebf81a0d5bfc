#include "qv_auth/secret_record.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace qv_auth {

namespace json = qv_schema::json;

std::expected<std::vector<const json::Value*>, json::ReadError> secret_record_fields(
    const json::Value& v, std::span<const std::string_view> names, std::size_t min_array_len,
    std::string_view record) {
  // Repeated keys are caught here, before the shared reader would quote one back.
  if (const auto* object = v.as_object()) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(object->size());
    for (const auto& [key, value] : *object) {
      if (seen.insert(key).second) continue;
      std::string text = std::string(record) + ": duplicate field";
      if (const auto own = std::find(names.begin(), names.end(), std::string_view(key));
          own != names.end()) {
        text += " `" + std::string(*own) + "`";
      }
      return std::unexpected(json::ReadError{std::move(text)});
    }
  }
  return json::record_fields(v, names, min_array_len, record);
}

}  // namespace qv_auth
