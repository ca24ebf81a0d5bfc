// Reading the fields of records that carry secrets (the stored token set, the token endpoint's
// reply). Error texts name the record and, at most, one of its own field names; they never
// quote the input. Pure; safe from any thread.
#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "qv_schema/json.hpp"

namespace qv_auth {

// qv_schema::json::record_fields, except that a key given twice is named only when it is one
// of `names` ("{record}: duplicate field `{name}`"); any other repeated key gives
// "{record}: duplicate field", since the key is input and may be a secret.
[[nodiscard]] std::expected<std::vector<const qv_schema::json::Value*>, qv_schema::json::ReadError>
secret_record_fields(const qv_schema::json::Value& v, std::span<const std::string_view> names,
                     std::size_t min_array_len, std::string_view record);

}  // namespace qv_auth
