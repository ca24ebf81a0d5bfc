// The set-up hook: runs once on the main thread when the shell's loop is ready and the window
// exists. It creates the application data directory, opens the store, builds the capture
// sources and the recorder on the system desktop, seeds the sign-in cache and the access-token
// cell, creates the shutdown signal, starts the upload worker and the token refresh, and
// registers the AppState. Errors in the first three steps end start-up; a thread that cannot be
// started is logged (target quen_lo_app_lib) and the application runs without it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quen_lo_app_lib/app_state.hpp"
#include "qv_auth/token_set.hpp"
#include "qv_platform/desktop.hpp"
#include "qv_shell/app.hpp"
#include "qv_store/store.hpp"

namespace quen_lo_app_lib {

inline constexpr std::string_view kDatabaseFileName = "quen-lo.db";
inline constexpr std::string_view kSessionsDirName = "sessions";
inline constexpr std::string_view kDefaultBackendUrl = "https://api.olvarn.com";
inline constexpr std::string_view kDefaultIssuer = "https://olvarn.com";

// What set-up reaches outside the shell; tests replace parts of it.
struct SetupEnvironment {
  std::shared_ptr<qv_platform::Desktop> desktop;  // the capture sources' desktop
  std::function<std::optional<qv_auth::TokenSet>()> load_tokens;
  // The raw values of QV_BACKEND_URL, QV_OLVARN_ISSUER and QV_BACKEND_TOKEN (nullopt when
  // unset or not valid UTF-8).
  std::optional<std::string> backend_url;
  std::optional<std::string> issuer;
  std::optional<std::string> backend_token;

  // The system desktop, the keychain and the process environment, read now.
  static SetupEnvironment system();
};

// The sign-in cache and the first access token: with stored tokens, signed in when the store
// holds a profile (signed out when it has none or cannot read it) and the stored access token;
// without, signed out and `backend_token` exactly as set.
struct AuthSeed {
  AuthCacheState cache;
  std::optional<std::string> token;
};
AuthSeed seed_auth(const std::optional<qv_auth::TokenSet>& stored, const qv_store::Store& store,
                   const std::optional<std::string>& backend_token);

// The hook registered with the shell: setup_with(app, SetupEnvironment::system()).
[[nodiscard]] std::expected<void, std::string> setup(qv_shell::App& app);
[[nodiscard]] std::expected<void, std::string> setup_with(qv_shell::App& app, SetupEnvironment env);

}  // namespace quen_lo_app_lib
