// The sign-in behind the `login` command: the browser flow of login.hpp, then what the shell
// keeps of it. On success, in this order and each lock taken alone: the profile is saved through
// the recorder's store connection (replacing any stored one), "signed in to Olvarn" is logged,
// the sign-in cache is set to SignedIn, the access token goes into the shared cell, and the
// calling window is unminimised and focused (failures of those two requests are ignored).
//
// Thread-safety: call it from a worker thread, never the main thread: it waits for the browser
// for up to five minutes, and for the `recorder` lock while a recording starts or stops.
#pragma once

#include <expected>
#include <string>

#include "quen_lo_app_lib/app_state.hpp"
#include "quen_lo_app_lib/auth/login.hpp"
#include "qv_schema/user.hpp"
#include "qv_shell/window.hpp"

namespace quen_lo_app_lib::auth {

// Returns the signed-in profile, or an error text: those of login(env), "recorder lock
// poisoned", "recorder not available", or the store's text when the profile cannot be saved.
// After an error the sign-in cache and the token cell are as they were; tokens that the flow
// stored stay in the secret store.
[[nodiscard]] std::expected<qv_schema::user::UserProfile, std::string> login(
    qv_shell::Window& window, AppState& state, const LoginEnvironment& env);
// The same with LoginEnvironment::system().
[[nodiscard]] std::expected<qv_schema::user::UserProfile, std::string> login(
    qv_shell::Window& window, AppState& state);

}  // namespace quen_lo_app_lib::auth
