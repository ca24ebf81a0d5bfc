// The signed-in user's OAuth tokens as they are kept in the platform's secret store, and
// their stored JSON form. A plain value; the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qv_schema/json.hpp"

namespace qv_auth {

struct TokenSet {
  std::string access_token;
  // Absent when the issuer sent none.
  std::optional<std::string> refresh_token;
  // Lifetime in seconds from obtained_at_unix; 0 means unknown (never refreshed).
  std::uint64_t expires_in = 0;
  // Seconds since the Unix epoch; 0 when the clock read earlier than the epoch.
  std::uint64_t obtained_at_unix = 0;

  bool operator==(const TokenSet&) const = default;
};

// Compact object with keys access_token, refresh_token (left out when absent), expires_in,
// obtained_at_unix, in that order. Never fails.
std::string to_json(const TokenSet& set);

// Reads the object form (keys in any order, unknown keys ignored, a repeated key fails;
// access_token and expires_in required, refresh_token missing or null = absent,
// obtained_at_unix missing = 0) or the array form [access, refresh|null, expires_in
// (, obtained_at_unix)]. Anything else fails. Error texts never quote the input.
[[nodiscard]] std::expected<TokenSet, qv_schema::json::ReadError> token_set_from_json(
    std::string_view text);

}  // namespace qv_auth
