// Decoding of the query string that the identity provider's redirect brings to the
// loopback listener. Pure functions, safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv_auth/error.hpp"

namespace qv_auth {

struct CallbackParams {
  std::string code;   // decoded, never empty
  std::string state;  // decoded, never empty; the caller compares it with what it sent

  bool operator==(const CallbackParams&) const = default;
};

// `query` is the text after the first "?" of the request target, undecoded.
// An "error" parameter wins over everything: AuthError::token_exchange("authorize error:
// {error} {error_description}", trimmed). Otherwise a missing or empty code gives
// invalid_config("callback missing code"), then the same for the state. Malformed percent
// escapes and unknown parameters are not errors.
[[nodiscard]] std::expected<CallbackParams, AuthError> parse_callback_query(std::string_view query);

// The name/value pairs of an application/x-www-form-urlencoded text in order, decoded as
// the WHATWG URL Standard's parser does ("+" is a space, bad escapes stay as written,
// invalid UTF-8 becomes U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

}  // namespace qv_auth
