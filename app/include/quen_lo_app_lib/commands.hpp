// The program's twenty commands, called by the web interface by name with a JSON object of
// arguments. handle() is the command handler registered with the shell at start-up.
//
// Every command finds what it shares with the rest of the process in the AppState managed by
// the shell, and what it reaches outside the process (the desktop's permission checks, the URL
// handler, the secret store and the sign-in's settings) in the Services managed beside it. A
// program that registers no Services gets the system's ones.
#pragma once

#include <functional>
#include <memory>

#include "quen_lo_app_lib/auth/login.hpp"
#include "quen_lo_app_lib/auth/token_store.hpp"
#include "qv_platform/desktop.hpp"
#include "qv_platform/url_handler.hpp"
#include "qv_shell/app.hpp"
#include "qv_shell/invoke.hpp"

namespace quen_lo_app_lib::commands {

// The outside world of the commands. Register it with app.manage(std::make_shared<Services>(...))
// before the first call (tests do; the application may leave it out). A member left empty is the
// system's: system_desktop(), system_url_handler(), system_token_store() and
// LoginEnvironment::system(). Read-only once registered; the members are themselves thread-safe.
struct Services {
  // Permission checks and requests.
  std::shared_ptr<qv_platform::Desktop> desktop;
  // Web links, System Settings addresses and the sign-in page. The system's waits a bounded
  // time for the handler, so a handler that never exits cannot hold up the main thread.
  std::shared_ptr<qv_platform::UrlHandler> url_handler;
  // Where sign-in keeps the tokens and sign-out deletes them.
  auth::TokenStore* token_store = nullptr;
  // Built at every sign-in (the system's reads QV_OLVARN_ISSUER then). Its url_handler and
  // token_store, when empty, are the two above.
  std::function<auth::LoginEnvironment()> login_environment;
};

// Takes the call when its name is one of the twenty (compared exactly) and answers its reply
// exactly once; returns false for any other name, leaving the reply untouched. The shared state
// is the AppState managed by `app`. Called on the main thread; `login`, `start_recording` and
// `stop_recording` answer later from the shell's worker pool (App::spawn), each a task of its
// own; the commands with a store connection of their own (`list_sessions`, `upload_status`,
// `retry_failed_uploads`, `get_theme`, `set_theme`) answer later from the pool too, one at a
// time in the order they were called; every other command answers before handle() returns.
bool handle(qv_shell::Invocation& call, qv_shell::App& app);

}  // namespace quen_lo_app_lib::commands
