// Fixed values and message forms of the OAuth 2 exchange with the issuer, shared by the
// browser sign-in and the token refresh. Pure functions, safe from any thread, except
// request_tokens, which uses the caller's client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quen_lo_app_lib/auth/http.hpp"

namespace quen_lo_app_lib::auth {

// The built-in issuer, used when QV_OLVARN_ISSUER is unset or blank.
inline constexpr std::string_view kDefaultIssuer = "https://olvarn.com";
inline constexpr const char* kIssuerEnv = "QV_OLVARN_ISSUER";
inline constexpr std::string_view kClientId = "quen-lo-desktop";
inline constexpr std::string_view kScope = "openid profile email offline_access";
inline constexpr std::string_view kAuthorizePath = "/api/auth/oauth2/authorize";
inline constexpr std::string_view kTokenPath = "/api/auth/oauth2/token";
// Always derived from the built-in issuer, whatever the configured one is.
inline constexpr std::string_view kResourceIndicator = "https://olvarn.com/quen-lo";

// `setting` (the variable's value) through config::pick with kDefaultIssuer, then every
// trailing "/" removed.
std::string issuer_base_url(const std::optional<std::string>& setting);

// Every trailing "/" removed.
std::string_view strip_trailing_slashes(std::string_view url);

// The application/x-www-form-urlencoded byte serializer: ASCII letters, digits and
// "*-._" stay, a space becomes "+", every other byte (control characters included)
// becomes "%XX" with upper-case hex.
std::string urlencode(std::string_view text);

// The token endpoint's success reply.
struct TokenResp {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> id_token;
};

// Reads one reply body: an object (unknown members ignored, a repeated member fails) or an
// array of the four fields; only white space may follow. The error text never quotes the
// body, which carries tokens.
std::optional<TokenResp> parse_token_resp(std::string_view body, std::string* error = nullptr);

// POSTs `form` to the token endpoint `url` and reads the success reply. `what` names the
// request in the error texts: "{what}: {transport error}" when no reply arrived,
// "{what} failed: {status text} ({error code})" for a non-2xx status, and
// "token decode: {...}" for a body that cannot be read.
[[nodiscard]] std::expected<TokenResp, std::string> request_tokens(OAuthHttpClient& client,
                                                                   std::string_view url,
                                                                   std::string_view form,
                                                                   std::string_view what);

// The claims read from an ID token.
struct IdClaims {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
};

// The payload (second "."-separated piece) decoded as unpadded URL-safe Base64 and read
// as the claims; none for anything unreadable. Signature, issuer, audience and expiry are
// not examined: the token arrived directly from the token endpoint over the checked channel.
std::optional<IdClaims> decode_id_claims(std::string_view id_token);

// "400 Bad Request": the code, a space and its standard reason phrase, or
// "<unknown status code>" in place of the phrase.
std::string status_text(long status);

// The "error" member of an error reply when the body is a JSON object with a string there,
// else "unknown_error".
std::string oauth_error_code(std::string_view body);

// Whole seconds since the Unix epoch (fraction dropped); 0 before the epoch.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
inline std::uint64_t unix_now_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace quen_lo_app_lib::auth
