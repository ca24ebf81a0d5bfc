// The shell on GTK 3 and WebKitGTK 4.1: the main loop, windows with one web view each, the
// `qv` and `asset` schemes, the script message handler and the navigation policy. Everything
// that touches GTK runs on the main thread; other threads reach it through MainQueue.
#include "gtk/gtk_shell.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app_dirs.hpp"
#include "dispatch.hpp"
#include "launch.hpp"
#include "origin.hpp"
#include "page_script.hpp"
#include "qv_shell/asset_protocol.hpp"
#include "qv_shell/context.hpp"
#include "qv_shell/plugins.hpp"
#include "qv_shell/shell.hpp"
#include "qv_support/log.hpp"
#include "worker_pool.hpp"

namespace qv_shell {

struct Builder::Config {
  detail::Launch launch;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  WindowEventHandler on_window_event;
  CommandHandler handler;
};

}  // namespace qv_shell

namespace qv_shell::gtk {

namespace {

std::shared_ptr<spdlog::logger> logger() { return qv_support::log::get("qv_shell"); }

// Hands work to the main loop. It outlives the shell: work queued after the loop ended (or for
// a later run in the same process) finds the queue closed and does nothing.
class MainQueue {
 public:
  MainQueue() : main_(std::this_thread::get_id()) {}

  static void post(const std::shared_ptr<MainQueue>& queue, std::function<void()> fn) {
    auto* task = new Task{queue, std::move(fn)};
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::run_task, task,
                    [](gpointer data) { delete static_cast<Task*>(data); });
  }
  void close() { open_.store(false, std::memory_order_release); }
  bool open() const { return open_.load(std::memory_order_acquire); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_; }

 private:
  struct Task {
    std::shared_ptr<MainQueue> queue;
    std::function<void()> fn;
  };
  static gboolean run_task(gpointer data) {
    auto* task = static_cast<Task*>(data);
    if (task->queue->open()) {
      try {
        task->fn();
      } catch (const std::exception& e) {
        logger()->error("main-loop task failed error={}", e.what());
      } catch (...) {
        logger()->error("main-loop task failed");
      }
    }
    return G_SOURCE_REMOVE;
  }

  std::atomic<bool> open_{true};
  const std::thread::id main_;
};

int to_pixels(double logical) {
  if (!std::isfinite(logical) || logical < 1) return 1;
  if (logical > 100000) return 100000;
  return static_cast<int>(std::lround(logical));
}

const char* event_name(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::kCloseRequested: return "close-requested";
    case WindowEventKind::kDestroyed: return "destroyed";
    case WindowEventKind::kResized: return "resized";
    case WindowEventKind::kMoved: return "moved";
    case WindowEventKind::kFocused: return "focused";
    case WindowEventKind::kUnfocused: return "unfocused";
  }
  return "unknown";
}

std::string gone_text(std::string_view label) {
  return fmt::format("window {} is closed", label);
}

}  // namespace

class GtkApp;

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkApp& app, WindowConfig config, std::shared_ptr<MainQueue> queue)
      : app_(app), config_(std::move(config)), queue_(std::move(queue)) {}

  const std::string& label() const override { return config_.label; }

  std::expected<void, std::string> close() override {
    return on_main([](GtkShellWindow& self) { gtk_window_close(GTK_WINDOW(self.window_)); });
  }

  std::expected<void, std::string> set_size(LogicalSize size) override {
    const int width = to_pixels(size.width);
    const int height = to_pixels(size.height);
    return on_main([width, height](GtkShellWindow& self) {
      // A window the user may not resize takes its size from its size request.
      if (!self.config_.resizable) gtk_widget_set_size_request(self.window_, width, height);
      gtk_window_resize(GTK_WINDOW(self.window_), width, height);
    });
  }

  std::expected<void, std::string> unminimize() override {
    return on_main([](GtkShellWindow& self) { gtk_window_deiconify(GTK_WINDOW(self.window_)); });
  }

  std::expected<void, std::string> set_focus() override {
    return on_main([](GtkShellWindow& self) { gtk_window_present(GTK_WINDOW(self.window_)); });
  }

  std::expected<void, std::string> start_dragging() override {
    return on_main([](GtkShellWindow& self) { self.begin_move_drag(); });
  }

  std::expected<void, std::string> toggle_maximize() override {
    return on_main([](GtkShellWindow& self) {
      if (!self.config_.maximizable) return;
      if (gtk_window_is_maximized(GTK_WINDOW(self.window_))) {
        gtk_window_unmaximize(GTK_WINDOW(self.window_));
      } else {
        gtk_window_maximize(GTK_WINDOW(self.window_));
      }
    });
  }

  std::optional<LogicalSize> work_area() override {
    if (queue_->on_main_thread()) return work_area_now();
    auto promise = std::make_shared<std::promise<std::optional<LogicalSize>>>();
    auto future = promise->get_future();
    MainQueue::post(queue_, [weak = weak_from_this(), promise] {
      auto self = weak.lock();
      promise->set_value(self ? self->work_area_now() : std::nullopt);
    });
    if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Creates the GTK window and its web view on `page_uri`. Main thread.
  std::expected<void, std::string> build(WebKitWebContext* web_context,
                                         const std::vector<std::string_view>& scripts,
                                         const Icon& icon, const std::string& page_uri);

  // Destroys the GTK window if it still exists. Main thread.
  void destroy() {
    if (window_ != nullptr && !gone_.load()) gtk_widget_destroy(window_);
  }

  bool gone() const { return gone_.load(std::memory_order_acquire); }
  WebKitWebView* view() const { return gone() ? nullptr : view_; }
  GtkWindow* gtk_window() const { return gone() ? nullptr : GTK_WINDOW(window_); }
  const std::shared_ptr<detail::PagePort>& port() const { return port_; }

 private:
  template <typename F>
  std::expected<void, std::string> on_main(F fn) {
    if (gone() || !queue_->open()) return std::unexpected(gone_text(config_.label));
    MainQueue::post(queue_, [weak = weak_from_this(), fn = std::move(fn)] {
      auto self = weak.lock();
      if (self && !self->gone()) fn(*self);
    });
    return {};
  }

  // Scripts wait in order and run in one main-loop turn, so replies and channel messages
  // reach the page in the order they were answered, whatever thread answered them.
  void queue_script(std::string script) {
    bool schedule = false;
    {
      std::lock_guard lock(scripts_mutex_);
      // On the main thread with nothing waiting, the script can run now without reordering.
      if (scripts_.empty() && queue_->on_main_thread() && queue_->open()) {
        if (!gone()) evaluate(script);
        return;
      }
      schedule = scripts_.empty();
      scripts_.push_back(std::move(script));
    }
    if (schedule) {
      MainQueue::post(queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->run_scripts();
      });
    }
  }

  void run_scripts() {
    std::deque<std::string> scripts;
    {
      std::lock_guard lock(scripts_mutex_);
      scripts.swap(scripts_);
    }
    if (gone()) return;
    for (const auto& script : scripts) evaluate(script);
  }

  void evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  std::optional<LogicalSize> work_area_now() {
    if (gone()) return std::nullopt;
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = gdk_window != nullptr
                              ? gdk_display_get_monitor_at_window(display, gdk_window)
                              : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return LogicalSize{static_cast<double>(area.width), static_cast<double>(area.height)};
  }

  void begin_move_drag() {
    if (!press_) return;
    // Only while the button is still held: a drag begun after the release would follow the
    // pointer until the next click.
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (gdk_window == nullptr || pointer == nullptr) return;
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
    const guint held = GDK_BUTTON1_MASK << (press_->button - 1);
    if (press_->button < 1 || press_->button > 5 || (mask & held) == 0) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_->button),
                               static_cast<gint>(press_->x_root), static_cast<gint>(press_->y_root),
                               press_->time);
  }

  void emit(WindowEventKind kind);
  void on_message(const char* text);

  // GTK signal handlers.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data);
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data);

  struct Press {
    guint button = 0;
    double x_root = 0;
    double y_root = 0;
    guint32 time = 0;
  };

  GtkApp& app_;
  const WindowConfig config_;
  const std::shared_ptr<MainQueue> queue_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> gone_{false};
  std::shared_ptr<detail::PagePort> port_;
  std::mutex scripts_mutex_;
  std::deque<std::string> scripts_;
  std::optional<Press> press_;
  int width_ = -1;
  int height_ = -1;
  int x_ = 0;
  int y_ = 0;
};

class GtkApp final : public App {
 public:
  GtkApp(Context context, Builder::Config& config)
      : context_(std::move(context)),
        launch_(std::move(config.launch)),
        on_window_event_(std::move(config.on_window_event)),
        dispatcher_(plugins_with_builtins(std::move(config.plugins)), std::move(config.handler)),
        queue_(std::make_shared<MainQueue>()) {
    for (std::string_view script : page_script_list()) scripts_.push_back(script);
  }

  ~GtkApp() override {
    queue_->close();
    std::vector<std::shared_ptr<GtkShellWindow>> windows;
    {
      std::lock_guard lock(windows_mutex_);
      for (auto& [label, window] : windows_) windows.push_back(window);
    }
    for (auto& window : windows) window->destroy();
    if (web_context_ != nullptr) g_object_unref(web_context_);
  }

  const Context& context() const override { return context_; }

  std::shared_ptr<Window> window(std::string_view label) override { return find_window(label); }

  std::shared_ptr<GtkShellWindow> find_window(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  void run_on_main(std::function<void()> fn) override { MainQueue::post(queue_, std::move(fn)); }

  void spawn(std::function<void()> fn) override { pool_.spawn(std::move(fn)); }

  std::expected<std::shared_ptr<Channel>, std::string> channel(
      const Invocation& call, const nlohmann::json& value) override {
    const auto id = Channel::parse_arg(value);
    if (!id) return std::unexpected(fmt::format("invalid channel argument: {}", value.dump()));
    auto window = find_window(call.window_label);
    if (window == nullptr) return std::unexpected(gone_text(call.window_label));
    return detail::PagePort::channel(window->port(), *id);
  }

  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return detail::app_data_dir(context_.config.identifier);
  }

  [[noreturn]] void exit(int code) override {
    std::fflush(nullptr);
    ::_exit(code);
  }

  [[noreturn]] void restart() override { detail::exec_launch(launch_); }

  // Main thread, before the loop runs.
  std::expected<void, std::string> start() {
    web_context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context_, std::string(detail::kAppScheme).c_str(),
                                           &GtkApp::on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context_,
                                           std::string(detail::kAssetScheme).c_str(),
                                           &GtkApp::on_asset_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    for (const char* scheme : {"qv", "asset"}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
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
      auto built = window->build(web_context_, scripts_, context_.default_window_icon,
                                 page_uri(config.url));
      if (!built) return built;
    }
    return {};
  }

  bool has_windows() {
    std::lock_guard lock(windows_mutex_);
    return !windows_.empty();
  }

  void window_event(GtkShellWindow& window, WindowEventKind kind) {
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

  // The window's GTK side is gone: forget it, and end the loop with the last one.
  void window_destroyed(const std::string& label) {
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

  void dispatch(Invocation call, detail::PagePort& port) {
    dispatcher_.dispatch(std::move(call), *this, port);
  }

  void run_loop() {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    queue_->close();
  }

  bool pool_idle() const { return pool_.idle(); }

 private:
  static std::vector<std::unique_ptr<Plugin>> plugins_with_builtins(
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
  std::vector<std::string_view> page_script_list() const {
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

  static std::string page_uri(std::string_view url) {
    while (url.starts_with('/')) url.remove_prefix(1);
    return fmt::format("{}://{}/{}", detail::kAppScheme, detail::kAppHost, url);
  }

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> asset;
    if (self->context_.assets != nullptr) asset = self->context_.assets->serve(path ? path : "/");
    if (!asset) {
      logger()->error("asset not found path={}", path ? path : "");
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s",
                                  path ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gsize size = asset->bytes.size();
    GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    if (asset->csp) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto fail = [&](std::string_view why) {
      logger()->warn("asset request refused path={} reason={}", path ? path : "", why);
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not available");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    };
    const auto& security = self->context_.config.security;
    if (!security.asset_protocol_enabled) return fail("the asset protocol is off");
    auto data_dir = self->app_data_dir();
    if (!data_dir) return fail("no application data directory");
    std::optional<std::filesystem::path> file_path;
    std::string_view refusal = "outside the asset scope";
    for (const auto& pattern : security.asset_scope) {
      auto root = asset_scope_root(pattern, *data_dir);
      if (!root) continue;
      auto resolved = resolve_asset_path(path ? path : "", *root);
      if (resolved) {
        file_path = std::move(*resolved);
        break;
      }
      refusal = asset_path_error_text(resolved.error());
    }
    if (!file_path) return fail(refusal);
    GFile* file = g_file_new_for_path(file_path->c_str());
    GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
    GFileInfo* info = stream != nullptr
                          ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                                           nullptr, nullptr)
                          : nullptr;
    if (stream == nullptr || info == nullptr) {
      if (stream != nullptr) g_object_unref(stream);
      g_object_unref(file);
      return fail("cannot read the file");
    }
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(file_path->c_str(), nullptr, 0, &uncertain);
    gchar* mime = type != nullptr ? g_content_type_get_mime_type(type) : nullptr;
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), g_file_info_get_size(info));
    webkit_uri_scheme_response_set_content_type(
        response, mime != nullptr ? mime : "application/octet-stream");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_free(mime);
    g_free(type);
    g_object_unref(info);
    g_object_unref(stream);
    g_object_unref(file);
  }

  Context context_;
  detail::Launch launch_;
  WindowEventHandler on_window_event_;
  detail::Dispatcher dispatcher_;
  std::shared_ptr<MainQueue> queue_;
  std::vector<std::string_view> scripts_;
  WebKitWebContext* web_context_ = nullptr;
  bool loop_running_ = false;
  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_;
  // Last: its threads may still be finishing tasks that use the members above.
  detail::WorkerPool pool_;
};

std::expected<void, std::string> GtkShellWindow::build(WebKitWebContext* web_context,
                                                       const std::vector<std::string_view>& scripts,
                                                       const Icon& icon,
                                                       const std::string& page_uri) {
  const int width = to_pixels(config_.width);
  const int height = to_pixels(config_.height);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window_ == nullptr) {
    return std::unexpected(fmt::format("cannot create window {}", config_.label));
  }
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config_.title.c_str());
  gtk_window_set_default_size(window, width, height);
  if (!config_.resizable) gtk_widget_set_size_request(window_, width, height);
  gtk_window_set_resizable(window, config_.resizable);
  gtk_window_set_decorated(window, config_.decorations);
  gtk_window_set_deletable(window, config_.closable);
  gtk_window_set_keep_above(window, config_.always_on_top);
  gtk_window_set_keep_below(window, config_.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config_.skip_taskbar);
  gtk_window_set_accept_focus(window, config_.focusable);
  gtk_window_set_focus_on_map(window, config_.focus);
  if (config_.visible_on_all_workspaces) gtk_window_stick(window);
  if (config_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(&GtkShellWindow::on_draw), nullptr);
  }
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::qv",
                   G_CALLBACK(&GtkShellWindow::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "qv");
  for (std::string_view text : scripts) {
    const std::string source(text);
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config_.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content, "settings", settings,
                                       nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (config_.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }

  port_ = std::make_shared<detail::PagePort>(
      config_.label, config_.label, [weak = weak_from_this()](std::string script) {
        if (auto self = weak.lock()) self->queue_script(std::move(script));
      });

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy),
                   nullptr);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkShellWindow::on_button_press),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(&GtkShellWindow::on_web_process_terminated), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShellWindow::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkShellWindow::on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkShellWindow::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkShellWindow::on_focus_out), this);

  webkit_web_view_load_uri(view_, page_uri.c_str());
  if (config_.maximized) gtk_window_maximize(window);
  if (config_.fullscreen) gtk_window_fullscreen(window);
  gtk_widget_show(GTK_WIDGET(view_));
  if (config_.visible) {
    gtk_widget_show(window_);
    if (config_.focus) gtk_window_present(window);
  }
  return {};
}

void GtkShellWindow::emit(WindowEventKind kind) { app_.window_event(*this, kind); }

void GtkShellWindow::on_message(const char* text) {
  auto message = detail::parse_page_message(text);
  if (!message) {
    logger()->debug("page request dropped window={} reason={}", config_.label, message.error());
    return;
  }
  const char* uri = webkit_web_view_get_uri(view_);
  app_.dispatch(detail::invocation_from(std::move(*message), port_, uri ? uri : ""), *port_);
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShellWindow*>(data)->emit(WindowEventKind::kCloseRequested);
  return FALSE;  // a close request is never vetoed
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* raw = static_cast<GtkShellWindow*>(data);
  // Forgetting the window may drop the last other reference; keep it alive while it reports.
  auto self = raw->shared_from_this();
  if (self->gone_.exchange(true)) return;
  self->emit(WindowEventKind::kDestroyed);
  self->app_.window_destroyed(self->config_.label);
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const bool resized = event->width != self->width_ || event->height != self->height_;
  const bool moved = event->x != self->x_ || event->y != self->y_;
  self->width_ = event->width;
  self->height_ = event->height;
  self->x_ = event->x;
  self->y_ = event->y;
  if (resized) self->emit(WindowEventKind::kResized);
  if (moved) self->emit(WindowEventKind::kMoved);
  return FALSE;
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  static_cast<GtkShellWindow*>(data)->emit(WindowEventKind::kFocused);
  return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  static_cast<GtkShellWindow*>(data)->emit(WindowEventKind::kUnfocused);
  return FALSE;
}

gboolean GtkShellWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer) {
  // An app-paintable window draws no background of its own; clear it so what the page leaves
  // transparent stays transparent.
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

gboolean GtkShellWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    self->press_ = Press{event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;
}

void GtkShellWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                       gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (self->gone()) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) {
    logger()->debug("page request dropped window={} reason=not a string", self->config_.label);
    return;
  }
  gchar* text = jsc_value_to_string(value);
  self->on_message(text);
  g_free(text);
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      detail::navigation_allowed(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    logger()->warn("navigation refused uri={}", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void GtkShellWindow::on_web_process_terminated(WebKitWebView*,
                                               WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  logger()->error("web process ended window={} reason={}", self->config_.label,
                  static_cast<int>(reason));
}

WebKitWebView* web_view_of(App& app, std::string_view label) {
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  if (gtk_app == nullptr) return nullptr;
  auto window = gtk_app->find_window(label);
  return window ? window->view() : nullptr;
}

GtkWindow* gtk_window_of(App& app, std::string_view label) {
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  if (gtk_app == nullptr) return nullptr;
  auto window = gtk_app->find_window(label);
  return window ? window->gtk_window() : nullptr;
}

}  // namespace qv_shell::gtk

namespace qv_shell {

Builder::Builder() : config_(std::make_unique<Config>()) { config_->launch = detail::record_launch(); }
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  if (plugin != nullptr) {
    std::erase_if(config_->plugins, [&](const auto& p) { return p->name() == plugin->name(); });
    config_->plugins.push_back(std::move(plugin));
  }
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  config_->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  config_->on_window_event = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  config_->handler = std::move(handler);
  return *this;
}

std::expected<void, std::string> Builder::run(Context context) && {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
  }
  SetupHook setup = std::move(config_->setup);
  auto app = std::make_unique<gtk::GtkApp>(std::move(context), *config_);
  if (auto started = app->start(); !started) return started;
  if (setup) {
    std::expected<void, std::string> result;
    try {
      result = setup(*app);
    } catch (const std::exception& e) {
      result = std::unexpected(fmt::format("set-up failed: {}", e.what()));
    } catch (...) {
      result = std::unexpected(std::string("set-up failed"));
    }
    if (!result) {
      gtk::logger()->error("set-up failed error={}", result.error());
      return result;
    }
  }
  if (app->has_windows()) app->run_loop();
  // Tasks still running on the pool use the app; the process is about to end, so leave them
  // (and it) rather than wait for a sign-in that may take minutes.
  if (!app->pool_idle()) (void)app.release();
  return {};
}

}  // namespace qv_shell
