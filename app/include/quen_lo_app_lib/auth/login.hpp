// The browser sign-in: OAuth 2 authorisation code with PKCE in the user's default browser,
// the redirect received on a loopback listener, the code exchanged at the issuer's token
// endpoint, the tokens kept in the secret store and the user's profile read from the ID
// token.
//
// This is the flow only. Saving the profile, the sign-in cache, the access-token cell and
// focusing the window belong to the shell's `login` command, which calls login() and then
// does those steps.
//
// Thread-safety: login() blocks its thread for up to the 5-minute callback limit plus the
// token request; it shares nothing with other threads except the token store, so two
// sign-ins may run at once (the second listens on the next free port).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quen_lo_app_lib/auth/listener.hpp"
#include "quen_lo_app_lib/auth/token_store.hpp"
#include "qv_platform/url_handler.hpp"
#include "qv_schema/user.hpp"

namespace quen_lo_app_lib::auth {

inline constexpr std::chrono::seconds kCallbackTimeLimit{300};

struct LoginResult {
  qv_schema::user::UserProfile profile;
  std::string access_token;
};

// What login() reaches outside itself; tests replace parts of it. A null url_handler or
// token_store means the system's one.
struct LoginEnvironment {
  // The raw QV_OLVARN_ISSUER value (nullopt when unset or not UTF-8).
  std::optional<std::string> issuer_setting;
  std::vector<std::uint16_t> ports{std::begin(kCallbackPorts), std::end(kCallbackPorts)};
  std::chrono::milliseconds callback_limit = kCallbackTimeLimit;
  std::shared_ptr<qv_platform::UrlHandler> url_handler;
  TokenStore* token_store = nullptr;

  // Reads QV_OLVARN_ISSUER now and uses the system URL handler and token store.
  static LoginEnvironment system();
};

// Runs the whole flow: issuer, HTTP client, listener, PKCE and state, authorisation address,
// browser, callback wait, state check, code exchange, token store, ID-token claims. Returns
// the profile and the access token, or the error text that the command shows unchanged:
//   "http client: {}", "could not bind any loopback callback port ([...] all in use)",
//   "open browser: {}", "sign-in timed out (no callback within 5 minutes)", the listener's
//   texts, the AuthError texts of the callback query, "sign-in state mismatch",
//   "token exchange: {}", "token exchange failed: {status} ({code})", "token decode: {}",
//   the token store's texts, "sign-in succeeded but no id_token was returned" (the new
//   tokens stay stored).
// Nothing is logged; no token, code or verifier appears in any error text.
[[nodiscard]] std::expected<LoginResult, std::string> login();
[[nodiscard]] std::expected<LoginResult, std::string> login(const LoginEnvironment& env);

// The authorisation address for one sign-in.
std::string authorization_url(std::string_view issuer, std::string_view redirect_uri,
                              std::string_view state, std::string_view challenge);

// The form body of the code exchange, fields in their fixed order, each value encoded.
std::string code_exchange_form(std::string_view code, std::string_view redirect_uri,
                               std::string_view verifier);

}  // namespace quen_lo_app_lib::auth
