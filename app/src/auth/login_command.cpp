#include "quen_lo_app_lib/auth/login_command.hpp"

#include <variant>

#include "quen_lo_app_lib/token_cell.hpp"
#include "qv_support/log.hpp"
#include "qv_support/try.hpp"

namespace quen_lo_app_lib::auth {

std::expected<qv_schema::user::UserProfile, std::string> login(qv_shell::Window& window,
                                                               AppState& state,
                                                               const LoginEnvironment& env) {
  QV_TRY_ASSIGN(auto signed_in, login(env));
  const qv_schema::user::UserProfile& profile = signed_in.profile;

  {
    auto guard = state.recorder.lock();
    if (!guard) return std::unexpected(std::string("recorder lock poisoned"));
    const std::optional<qv_session::Recorder>& recorder = **guard;
    if (!recorder) return std::unexpected(std::string("recorder not available"));
    if (auto saved = recorder->store().set_user_profile(profile); !saved) {
      return std::unexpected(saved.error().to_string());
    }
  }
  qv_support::log::get("quen_lo_app_lib")->info("signed in to Olvarn user={}", profile.id);
  // A poisoned cache or cell keeps its value; the sign-in itself has succeeded.
  if (auto cache = state.auth_cache.lock()) **cache = SignedIn{profile};
  set_access_token(*state.access_token_cell, std::move(signed_in.access_token));

  (void)window.unminimize();
  (void)window.set_focus();
  return profile;
}

std::expected<qv_schema::user::UserProfile, std::string> login(qv_shell::Window& window,
                                                               AppState& state) {
  return login(window, state, LoginEnvironment::system());
}

}  // namespace quen_lo_app_lib::auth
