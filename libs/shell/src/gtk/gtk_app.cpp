#include "gtk/gtk_app.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "app_dirs.hpp"
#include "gtk/schemes.hpp"
#include "page_script.hpp"
#include "qv_shell/plugins.hpp"
#include "qv_support/log.hpp"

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
  gtk_main();
  loop_running_ = false;
  remove_signal_sources();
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
