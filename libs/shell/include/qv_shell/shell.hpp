// The application shell: configured once with its plug-ins, the set-up hook, the window-event
// handler and the program's command handler, then run with the application context. Running
// opens the display, creates the windows the context marks for creation (each a frameless or
// decorated GTK window holding one web view on the embedded page), calls the set-up hook, and
// serves the page's calls until the last window is gone.
//
// What the page gets: the invoke transport of invoke.hpp through the script message handler
// "qv", replies and channel messages evaluated as script, the page scripts (the core interface
// as the global `__QV__` when the context asks for global page scripts, the drag-region script,
// each plug-in's page interface), the scheme `qv` serving the embedded assets under the
// completed security policy, and the scheme `asset` serving files within the asset scope. The
// main frame stays on the scheme `qv`; other navigations are refused and nothing opens new
// windows. Every call passes the permission table's gate with the web view's current address.
//
// Thread-safety: a Builder is configured and run on one thread, which becomes the main thread
// (the GTK thread) for the life of run().
//
// Implemented by the target qv_shell_gtk (link it, not qv_shell alone, to run a shell).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv_shell/app.hpp"
#include "qv_shell/context.hpp"
#include "qv_shell/window.hpp"

namespace qv_shell {

enum class WindowEventKind {
  kCloseRequested,  // the user (or Window::close) asked to close; never vetoed
  kDestroyed,       // the window and its web view are gone
  kResized,
  kMoved,
  kFocused,
  kUnfocused,
};

struct WindowEvent {
  WindowEventKind kind;
};

// Runs once on the main thread after the windows exist and before any call is served; an
// error ends run() with that text.
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;
// Called on the main thread for every event of every window, in the order they happen.
using WindowEventHandler = std::function<void(App& app, Window& window, const WindowEvent& event)>;

class Builder {
 public:
  // Records the executable and the arguments the process was started with, for the process
  // plug-in's restart (an update may replace the file afterwards). Create it at start-up.
  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder();

  // Adds a plug-in; its commands are "plugin:<name>|<command>". The shell's own plug-ins
  // ("app", "window") are always present; a plug-in added with one of their names replaces it.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(CommandHandler handler);

  // Runs the shell until its last window is gone. Fails, with a text naming the cause, when
  // the display cannot be opened, a window cannot be created or the set-up hook fails (its own
  // text). Call once, on the thread that is to be the main thread. Work still running on the
  // worker pool when the loop ends is left running; the caller is expected to end the process.
  [[nodiscard]] std::expected<void, std::string> run(Context context) &&;

  struct Config;  // the shell's own

 private:
  std::unique_ptr<Config> config_;
};

// Shows a start-up failure the user must act on in a window of its own (an error dialog titled
// `title` with `text` as its message) and returns once the user has closed it. Opens the
// display itself when the shell has not; false, showing nothing, when no display can be opened.
// Call on the main thread, outside Builder::run.
bool show_startup_failure(const std::string& title, const std::string& text);

}  // namespace qv_shell
