#include "quen_lo_app_lib/auth/login.hpp"

#include <fmt/format.h>

#include "quen_lo_app_lib/auth/http.hpp"
#include "quen_lo_app_lib/auth/oauth.hpp"
#include "quen_lo_app_lib/config.hpp"
#include "qv_auth/callback.hpp"
#include "qv_auth/pkce.hpp"
#include "qv_support/try.hpp"

namespace quen_lo_app_lib::auth {

LoginEnvironment LoginEnvironment::system() {
  LoginEnvironment env;
  env.issuer_setting = config::env_text(kIssuerEnv);
  env.url_handler = qv_platform::system_url_handler();
  env.token_store = &system_token_store();
  return env;
}

std::string authorization_url(std::string_view issuer, std::string_view redirect_uri,
                              std::string_view state, std::string_view challenge) {
  return fmt::format(
      "{}{}?response_type=code&client_id={}&redirect_uri={}&scope={}&state={}&code_challenge={}"
      "&code_challenge_method=S256",
      issuer, kAuthorizePath, urlencode(kClientId), urlencode(redirect_uri), urlencode(kScope),
      urlencode(state), urlencode(challenge));
}

std::string code_exchange_form(std::string_view code, std::string_view redirect_uri,
                               std::string_view verifier) {
  return fmt::format(
      "grant_type=authorization_code&code={}&redirect_uri={}&client_id={}&code_verifier={}"
      "&resource={}",
      urlencode(code), urlencode(redirect_uri), urlencode(kClientId), urlencode(verifier),
      urlencode(kResourceIndicator));
}

std::expected<LoginResult, std::string> login() { return login(LoginEnvironment::system()); }

std::expected<LoginResult, std::string> login(const LoginEnvironment& env) {
  const std::string issuer = issuer_base_url(env.issuer_setting);

  QV_TRY_ASSIGN(auto client, oauth_http_client());

  // An issuer the token request would refuse is refused now, before a listener is bound and
  // the user is sent through the browser for nothing; the text is the token request's own.
  const std::string token_url = issuer + std::string(kTokenPath);
  if (auto refused = check_address(token_url)) {
    return std::unexpected("token exchange: " + refused->to_string());
  }

  // The listener stays bound until this function returns, whatever the outcome.
  QV_TRY_ASSIGN(auto listener, bind_loopback(env.ports));
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener.port());

  const qv_auth::Pkce pkce = qv_auth::Pkce::generate();
  const std::string state = qv_auth::gen_state();

  const auto url_handler = env.url_handler ? env.url_handler : qv_platform::system_url_handler();
  TokenStore& token_store = env.token_store != nullptr ? *env.token_store : system_token_store();

  const std::string address = authorization_url(issuer, redirect_uri, state, pkce.challenge);
  if (auto opened = url_handler->open(address); !opened) {
    return std::unexpected("open browser: " + opened.error());
  }

  const auto deadline = std::chrono::steady_clock::now() + env.callback_limit;
  auto query = wait_for_callback(listener, deadline);
  if (!query) {
    if (query.error().kind == CallbackWaitError::Kind::kTimedOut) {
      return std::unexpected(std::string("sign-in timed out (no callback within 5 minutes)"));
    }
    return std::unexpected(std::move(query.error().text));
  }

  auto params = qv_auth::parse_callback_query(*query);
  if (!params) return std::unexpected(params.error().to_string());
  if (params->state != state) return std::unexpected(std::string("sign-in state mismatch"));

  QV_TRY_ASSIGN(auto resp,
                request_tokens(client, token_url,
                               code_exchange_form(params->code, redirect_uri, pkce.verifier),
                               "token exchange"));

  const qv_auth::TokenSet set{resp.access_token, resp.refresh_token, resp.expires_in.value_or(0),
                              unix_now_seconds()};
  QV_TRY(token_store.store(set));

  const auto claims = resp.id_token ? decode_id_claims(*resp.id_token) : std::nullopt;
  if (!claims)
    return std::unexpected(std::string("sign-in succeeded but no id_token was returned"));

  return LoginResult{
      qv_schema::user::UserProfile{claims->sub, claims->email.value_or(""), claims->name},
      std::move(resp.access_token)};
}

}  // namespace quen_lo_app_lib::auth
