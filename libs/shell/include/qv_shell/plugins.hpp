// The shell's plug-ins and their page interfaces.
//
// "app" and "window" are built into every shell run (see shell.hpp); the program adds
// "process" itself. Commands are called on the main thread and answer their reply once.
// Plug-in objects hold no state of their own; safe to share between threads.
#pragma once

#include <memory>
#include <string_view>

#include "qv_shell/app.hpp"

namespace qv_shell {

// "version": the package version text as a JSON string ("0.1.1-beta.8").
std::unique_ptr<Plugin> app_plugin();

// For the calling window: "start_dragging" (a move drag with the button press that is still
// held; nothing when the button is already up) and "internal_toggle_maximize".
std::unique_ptr<Plugin> window_plugin();

// "restart": re-executes the executable recorded at start-up (App::restart); "exit" with
// {"code": <32-bit integer>}: ends the process with that status (App::exit). Neither runs
// the window's shutdown sequence. Its page interface is `__QV__.process`.
std::unique_ptr<Plugin> process_plugin();

// The page interfaces as page scripts, for the context's global page scripts. The shell
// installs each text once per page, however often it is listed.
//   core:    `__QV__.core` = {invoke(cmd, args), transformCallback(fn, once), Channel}
//   process: `__QV__.process` = {exit(code), relaunch()}
std::string_view core_page_script();
std::string_view process_page_script();

}  // namespace qv_shell
