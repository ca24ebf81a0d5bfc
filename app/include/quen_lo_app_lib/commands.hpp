// The program's twenty commands, called by the web interface by name with a JSON object of
// arguments. handle() is the command handler registered with the shell at start-up.
#pragma once

#include "qv_shell/app.hpp"
#include "qv_shell/invoke.hpp"

namespace quen_lo_app_lib::commands {

// Takes the call when its name is one of the twenty (compared exactly) and answers its reply
// exactly once; returns false for any other name, leaving the reply untouched. The shared state
// is the AppState managed by `app`. Called on the main thread; `login`, `start_recording` and
// `stop_recording` answer later from the shell's worker pool.
bool handle(qv_shell::Invocation& call, qv_shell::App& app);

}  // namespace quen_lo_app_lib::commands
