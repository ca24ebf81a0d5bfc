// The signed-in user's profile. Plain value; pure functions, safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qv_schema/json.hpp"

namespace qv_schema::user {

struct UserProfile {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  friend bool operator==(const UserProfile&, const UserProfile&) = default;
};

// Compact object {"id":…,"email":…[,"name":…]}; "name" left out when absent. Never fails.
std::string to_json(const UserProfile& p);
// The same object as a generic value in that key order, for handing to the interface; texts
// that are not valid UTF-8 are stored with U+FFFD, so any JSON writer accepts the value.
nlohmann::ordered_json to_value(const UserProfile& p);

// Reads the object form (id and email required, name missing or null = absent) or the array
// form [id, email, name-or-null]. Fails with a ReadError on anything else.
[[nodiscard]] std::expected<UserProfile, json::ReadError> user_profile_from_json(
    std::string_view text);

}  // namespace qv_schema::user
