// The application process: logging, the shell's configuration, the application context built
// on a thread of its own with an 8 MiB stack, and the event loop. The context builder itself,
// `run::inner`, lives with the manifest (manifest.hpp).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "qv_shell/context.hpp"
#include "qv_shell/shell.hpp"

namespace quen_lo_app_lib::run {

inline constexpr std::size_t kContextStackBytes = 8388608;

// Sets everything up and runs the event loop. Never returns: the process ends when the loop
// does (status 0); a start-up failure writes one line to standard error and ends it with
// status 101. Call once, from main, on the main thread.
[[noreturn]] void run();

// The shell as the application configures it: the updater and process plug-ins, the set-up
// hook, the window-event handler and the command handler. Tests run it with contexts of their own.
qv_shell::Builder application_shell();

// Gives the main window the colour of the theme stored in the application's database, so that
// the window shows it, not white, from its first frame until the page draws, and gives its page
// the theme before the page's scripts run, so that the card's first frame is in it. Reads the
// database only when it exists; when it cannot be read, logs why and gives the default theme's
// colour.
void show_stored_theme(qv_shell::Context& context);

// Why the context could not be had.
struct ContextFailure {
  enum class Kind { kThread, kBuild };
  Kind kind;
  std::string text;  // the system error (kThread) or what the builder threw (kBuild)
};

// Runs `build` on a new thread with `stack_bytes` of stack and waits for it: its context, or
// why there is none (the thread could not be created, or `build` threw).
[[nodiscard]] std::expected<qv_shell::Context, ContextFailure> create_context(
    std::function<qv_shell::Context()> build, std::size_t stack_bytes = kContextStackBytes);

}  // namespace quen_lo_app_lib::run
