// The running shell on GTK: the App that commands and plug-ins see, owning the web context with
// its schemes, the windows, the dispatcher of the page's calls, the main-thread queue and the
// worker pool. One exists per Builder::run().
//
// Thread-safety: the App members may be called from any thread, as app.hpp says; start(),
// run_loop() and the calls from the windows (window_event, window_destroyed, dispatch) are for
// the main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.hpp"
#include "gtk/main_queue.hpp"
#include "gtk/shell_window.hpp"
#include "launch.hpp"
#include "qv_shell/app.hpp"
#include "qv_shell/context.hpp"
#include "qv_shell/shell.hpp"
#include "worker_pool.hpp"

struct _XDisplay;  // Xlib's Display

namespace qv_shell::gtk {

class GtkApp final : public App {
 public:
  // The shell's own plug-ins ("app", "window") are added unless `plugins` has one of their
  // names. Creates nothing on the display until start(). Main thread.
  GtkApp(Context context, detail::Launch launch, std::vector<std::unique_ptr<Plugin>> plugins,
         WindowEventHandler on_window_event, CommandHandler handler);
  // Closes the main-thread queue and destroys the windows that are left. Main thread.
  ~GtkApp() override;

  const Context& context() const override { return context_; }
  std::shared_ptr<Window> window(std::string_view label) override { return find_window(label); }
  void run_on_main(std::function<void()> fn) override { MainQueue::post(queue_, std::move(fn)); }
  void spawn(std::function<void()> fn) override { pool_.spawn(std::move(fn)); }
  std::expected<std::shared_ptr<Channel>, std::string> channel(
      const Invocation& call, const nlohmann::json& value) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  [[noreturn]] void exit(int code) override;
  [[noreturn]] void restart() override;

  // The window with that label, or nullptr.
  std::shared_ptr<GtkShellWindow> find_window(std::string_view label);

  // Creates the web context with the schemes and the windows the context marks for creation.
  // Fails, with a text naming the cause, when a label is taken twice or a window cannot be
  // built. Main thread, before the loop runs.
  std::expected<void, std::string> start();
  bool has_windows();
  // Runs the GTK main loop until the last window is gone; the queue is closed afterwards.
  // SIGTERM, SIGINT and SIGHUP destroy every window, as closing them would; once one came, a
  // second ends the process at once.
  void run_loop();
  // Destroys every window (each sends its destroyed event). Main thread.
  void close_all_windows();
  bool pool_idle() const { return pool_.idle(); }

  // From the windows, on the main thread: an event to hand to the program's handler, the end
  // of a window (the last one ends the loop), and a call from a page.
  void window_event(GtkShellWindow& window, WindowEventKind kind);
  void window_destroyed(const std::string& label);
  void dispatch(Invocation call, detail::PagePort& port) {
    dispatcher_.dispatch(std::move(call), *this, port);
  }

 private:
  static std::vector<std::unique_ptr<Plugin>> plugins_with_builtins(
      std::vector<std::unique_ptr<Plugin>> added);
  std::vector<std::string_view> page_script_list() const;
  static gboolean on_end_signal(gpointer data);
  void remove_signal_sources();
  // A top-level window destroyed by another client, or the X connection lost, ends the
  // application through the same shutdown as a window close.
  void watch_display();
  static void on_display_lost(::_XDisplay* display, void* data);

 public:
  // From the X error handler, in an idle callback: a window of ours was destroyed by another
  // client.
  static gboolean on_window_gone(gpointer data);

 private:
  Context context_;
  detail::Launch launch_;
  WindowEventHandler on_window_event_;
  detail::Dispatcher dispatcher_;
  std::shared_ptr<MainQueue> queue_;
  std::vector<std::string_view> scripts_;
  WebKitWebContext* web_context_ = nullptr;
  bool loop_running_ = false;
  std::array<guint, 3> signal_sources_{};
  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_;
  // Last: its threads may still be finishing tasks that use the members above.
  detail::WorkerPool pool_;
};

}  // namespace qv_shell::gtk
