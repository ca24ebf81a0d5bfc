#include "gtk/gtk_app.hpp"

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>

#include "app_dirs.hpp"
#include "gtk/schemes.hpp"
#include "page_script.hpp"
#include "qv_shell/plugins.hpp"
#include "qv_support/log.hpp"

// After GTK: Xlib's None, Bool and Status macros clash with names used above.
#include <X11/Xlib.h>

namespace qv_shell::gtk {

namespace {

std::shared_ptr<spdlog::logger> logger() { return qv_support::log::get("qv_shell"); }

const char* event_name(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::kCloseRequested:
      return "close-requested";
    case WindowEventKind::kDestroyed:
      return "destroyed";
    case WindowEventKind::kResized:
      return "resized";
    case WindowEventKind::kMoved:
      return "moved";
    case WindowEventKind::kFocused:
      return "focused";
    case WindowEventKind::kUnfocused:
      return "unfocused";
  }
  return "unknown";
}

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Xlib's handlers are process-wide and take no user data: the running application, its X
// connection, its top-level window ids and the handlers GDK installed.
GtkApp* x_app = nullptr;
Display* x_display = nullptr;
std::vector<unsigned long> x_toplevels;
XErrorHandler gdk_error_handler = nullptr;
XIOErrorHandler gdk_io_error_handler = nullptr;

bool x_toplevel_destroyed = false;

// Another client destroyed a top-level window: the errors that follow name it or what went
// with it (its drawables and pictures) and are expected; its end runs the shutdown. Until then
// every error is GDK's to judge.
int on_x_error(Display* display, XErrorEvent* error) {
  if (display == x_display && x_app != nullptr && !x_toplevel_destroyed &&
      (error->error_code == BadWindow || error->error_code == BadDrawable) &&
      std::find(x_toplevels.begin(), x_toplevels.end(), error->resourceid) != x_toplevels.end()) {
    x_toplevel_destroyed = true;
    g_idle_add(&GtkApp::on_window_gone, x_app);
  }
  if (display == x_display && x_toplevel_destroyed) {
    logger()->debug("X error after a window was destroyed code={} request={}",
                    static_cast<int>(error->error_code), static_cast<int>(error->request_code));
    return 0;
  }
  return gdk_error_handler != nullptr ? gdk_error_handler(display, error) : 0;
}

// The toplevel's X window went away without us: GTK destroys the widget after this.
gboolean on_destroy_event(GtkWidget*, GdkEvent*, gpointer) {
  x_toplevel_destroyed = true;
  return FALSE;
}

// GDK's handler exits on the spot; for its own connection we return, so Xlib calls the exit
// handler set on it, which runs the shutdown first.
int on_x_io_error(Display* display) {
  if (display == x_display) return 0;
  return gdk_io_error_handler != nullptr ? gdk_io_error_handler(display) : 0;
}

}  // namespace

GtkApp::GtkApp(Context context, detail::Launch launch, std::vector<std::unique_ptr<Plugin>> plugins,
               WindowEventHandler on_window_event, CommandHandler handler)
    : context_(std::move(context)),
      launch_(std::move(launch)),
      on_window_event_(std::move(on_window_event)),
      dispatcher_(plugins_with_builtins(std::move(plugins)), std::move(handler)),
      queue_(std::make_shared<MainQueue>()) {
  for (std::string_view script : page_script_list()) scripts_.push_back(script);
}

GtkApp::~GtkApp() {
  queue_->close();
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, window] : windows_) windows.push_back(window);
  }
  for (auto& window : windows) window->destroy();
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

std::shared_ptr<GtkShellWindow> GtkApp::find_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<Channel>, std::string> GtkApp::channel(const Invocation& call,
                                                                     const nlohmann::json& value) {
  const auto id = Channel::parse_arg(value);
  if (!id) return std::unexpected(fmt::format("invalid channel argument: {}", value.dump()));
  auto window = find_window(call.window_label);
  if (window == nullptr) return std::unexpected(window_gone_text(call.window_label));
  return detail::PagePort::channel(window->port(), *id);
}

std::expected<std::filesystem::path, std::string> GtkApp::app_data_dir() const {
  return detail::app_data_dir(context_.config.identifier);
}

void GtkApp::exit(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

void GtkApp::restart() { detail::exec_launch(launch_); }

std::expected<void, std::string> GtkApp::start() {
  web_context_ = webkit_web_context_new();
  register_schemes(web_context_, context_);
  for (const auto& config : context_.config.windows) {
    if (!config.create) continue;
    if (find_window(config.label) != nullptr) {
      return std::unexpected(fmt::format("a window labelled {} already exists", config.label));
    }
    auto window = std::make_shared<GtkShellWindow>(*this, config, queue_);
    {
      std::lock_guard lock(windows_mutex_);
      windows_.emplace(config.label, window);
    }
    auto built =
        window->build(web_context_, scripts_, context_.default_window_icon, page_uri(config.url));
    if (!built) return built;
  }
  return {};
}

bool GtkApp::has_windows() {
  std::lock_guard lock(windows_mutex_);
  return !windows_.empty();
}

void GtkApp::run_loop() {
  loop_running_ = true;
  // GLib turns the signals into main-loop events, so the shutdown runs where a window close
  // runs it rather than in a signal handler.
  for (std::size_t i = 0; i < std::size(kEndSignals); ++i) {
    signal_sources_[i] = g_unix_signal_add(kEndSignals[i], &GtkApp::on_end_signal, this);
  }
  watch_display();
  gtk_main();
  loop_running_ = false;
  remove_signal_sources();
  x_app = nullptr;
  queue_->close();
}

void GtkApp::remove_signal_sources() {
  for (guint& source : signal_sources_) {
    if (source != 0) g_source_remove(source);
    source = 0;
  }
}

gboolean GtkApp::on_end_signal(gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  logger()->info("ending on a signal; closing the windows");
  // The shutdown may hold the loop for its whole bound: a second signal must end the process
  // at once, which the default action does.
  self->remove_signal_sources();
  for (int sig : kEndSignals) std::signal(sig, SIG_DFL);
  self->close_all_windows();
  return G_SOURCE_REMOVE;
}

void GtkApp::watch_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  x_display = gdk_x11_display_get_xdisplay(display);
  x_toplevels.clear();
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, window] : windows_) {
      GtkWindow* gtk_window = window->gtk_window();
      GdkWindow* gdk_window =
          gtk_window != nullptr ? gtk_widget_get_window(GTK_WIDGET(gtk_window)) : nullptr;
      if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
        x_toplevels.push_back(gdk_x11_window_get_xid(gdk_window));
        g_signal_connect(gtk_window, "destroy-event", G_CALLBACK(&on_destroy_event), nullptr);
      }
    }
  }
  x_app = this;
  x_toplevel_destroyed = false;
  if (gdk_error_handler == nullptr) gdk_error_handler = XSetErrorHandler(&on_x_error);
  if (gdk_io_error_handler == nullptr) gdk_io_error_handler = XSetIOErrorHandler(&on_x_io_error);
  XSetIOErrorExitHandler(x_display, &GtkApp::on_display_lost, this);
}

gboolean GtkApp::on_window_gone(gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  if (self == x_app && self->loop_running_) {
    logger()->warn("a window was destroyed by another client; closing the windows");
    self->close_all_windows();
  }
  return G_SOURCE_REMOVE;
}

void GtkApp::on_display_lost(::_XDisplay*, void* data) {
  auto* self = static_cast<GtkApp*>(data);
  logger()->warn("the display connection was lost; shutting down without it");
  // Nothing may draw or talk to the display any more: the windows are not destroyed, only
  // their destroyed events handed to the program, whose shutdown needs no display. Xlib must
  // not get control back on this connection, so the process ends here.
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  {
    std::lock_guard lock(self->windows_mutex_);
    for (auto& [label, window] : self->windows_) windows.push_back(window);
  }
  for (auto& window : windows) self->window_event(*window, WindowEventKind::kDestroyed);
  self->exit(1);
}

void GtkApp::close_all_windows() {
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, window] : windows_) windows.push_back(window);
  }
  for (auto& window : windows) window->destroy();
}

void GtkApp::window_event(GtkShellWindow& window, WindowEventKind kind) {
  logger()->debug("window event window={} event={}", window.label(), event_name(kind));
  if (!on_window_event_) return;
  try {
    on_window_event_(*this, window, WindowEvent{kind});
  } catch (const std::exception& e) {
    logger()->error("window-event handler failed window={} error={}", window.label(), e.what());
  } catch (...) {
    logger()->error("window-event handler failed window={}", window.label());
  }
}

void GtkApp::window_destroyed(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(label);
    last = windows_.empty();
  }
  if (last && loop_running_) {
    loop_running_ = false;
    gtk_main_quit();
  }
}

std::vector<std::unique_ptr<Plugin>> GtkApp::plugins_with_builtins(
    std::vector<std::unique_ptr<Plugin>> added) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  auto keep_builtin = [&](std::unique_ptr<Plugin> builtin) {
    for (const auto& plugin : added) {
      if (plugin->name() == builtin->name()) return;
    }
    plugins.push_back(std::move(builtin));
  };
  keep_builtin(app_plugin());
  keep_builtin(window_plugin());
  for (auto& plugin : added) plugins.push_back(std::move(plugin));
  return plugins;
}

// The scripts every page gets, each text once: the global interface and the plug-ins' page
// interfaces when the context asks for global page scripts, the drag-region script, and the
// context's own page scripts.
std::vector<std::string_view> GtkApp::page_script_list() const {
  std::vector<std::string_view> scripts;
  auto add = [&](std::string_view script) {
    if (script.empty()) return;
    for (std::string_view known : scripts) {
      if (known == script) return;
    }
    scripts.push_back(script);
  };
  if (context_.config.global_page_scripts) add(core_page_script());
  add(detail::drag_region_script());
  if (context_.config.global_page_scripts) {
    for (const auto& plugin : dispatcher_.plugins()) add(plugin->page_script());
  }
  for (std::string_view script : context_.page_scripts) add(script);
  return scripts;
}

}  // namespace qv_shell::gtk
