#include "gtk/shell_window.hpp"

#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "gtk/gtk_app.hpp"
#include "origin.hpp"
#include "qv_support/log.hpp"

// After GTK: Xlib's None, Bool and Status macros clash with names used above.
#include <X11/Xlib.h>

namespace qv_shell::gtk {

namespace {

std::shared_ptr<spdlog::logger> logger() { return qv_support::log::get("qv_shell"); }

// Tells the page, before its own scripts run, that its window shows no desktop through it.
// An opaque window also hears the page's theme colour from the page itself: WebKit announces
// it (notify::theme-color) only when it composites the page, which it does not (see the
// hardware acceleration policy below).
constexpr std::string_view kOpaqueWindowScript = R"js(
Object.defineProperty(window, '__qvOpaqueWindow', { value: true });
(() => {
  let last = null;
  const post = () => {
    const meta = document.querySelector('meta[name="theme-color"]');
    const colour = meta ? meta.content : null;
    if (colour === null || colour === last) return;
    last = colour;
    window.webkit.messageHandlers.qvThemeColor.postMessage(colour);
  };
  new MutationObserver(post).observe(document, {
    subtree: true, childList: true, attributes: true, attributeFilter: ['content'],
  });
})();
)js";

// The text a page posted to a message handler; nullopt when it posted something else.
std::optional<std::string> message_text(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
  gchar* text = jsc_value_to_string(value);
  std::string out(text);
  g_free(text);
  return out;
}

int to_pixels(double logical) {
  if (!std::isfinite(logical) || logical < 1) return 1;
  if (logical > 100000) return 100000;
  return static_cast<int>(std::lround(logical));
}

}  // namespace

std::string window_gone_text(std::string_view label) {
  return fmt::format("window {} is closed", label);
}

std::expected<void, std::string> GtkShellWindow::close() {
  return on_main([](GtkShellWindow& self) { gtk_window_close(GTK_WINDOW(self.window_)); });
}

std::expected<void, std::string> GtkShellWindow::set_size(LogicalSize size) {
  const int width = to_pixels(size.width);
  const int height = to_pixels(size.height);
  // A page's request is answered on the main thread: held there at once, the window never
  // draws the frame the page painted before asking.
  if (queue_->on_main_thread()) {
    if (gone()) return std::unexpected(window_gone_text(config_.label));
    resize_to(width, height);
    return {};
  }
  return on_main([width, height](GtkShellWindow& self) { self.resize_to(width, height); });
}

std::expected<void, std::string> GtkShellWindow::unminimize() {
  return on_main([](GtkShellWindow& self) { gtk_window_deiconify(GTK_WINDOW(self.window_)); });
}

std::expected<void, std::string> GtkShellWindow::set_focus() {
  return on_main([](GtkShellWindow& self) { gtk_window_present(GTK_WINDOW(self.window_)); });
}

std::expected<void, std::string> GtkShellWindow::start_dragging() {
  return on_main([](GtkShellWindow& self) { self.begin_move_drag(); });
}

std::expected<void, std::string> GtkShellWindow::toggle_maximize() {
  return on_main([](GtkShellWindow& self) {
    if (!self.config_.maximizable) return;
    if (gtk_window_is_maximized(GTK_WINDOW(self.window_))) {
      gtk_window_unmaximize(GTK_WINDOW(self.window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(self.window_));
    }
  });
}

std::optional<LogicalSize> GtkShellWindow::work_area() {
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

void GtkShellWindow::queue_script(std::string script) {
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

void GtkShellWindow::run_scripts() {
  std::deque<std::string> scripts;
  {
    std::lock_guard lock(scripts_mutex_);
    scripts.swap(scripts_);
  }
  if (gone()) return;
  for (const auto& script : scripts) evaluate(script);
}

void GtkShellWindow::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::optional<LogicalSize> GtkShellWindow::work_area_now() {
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

void GtkShellWindow::begin_move_drag() {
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
    // Without a compositing manager an alpha channel is not blended with the desktop: the
    // transparent parts would show black and stale pixels.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    see_through_ = visual != nullptr && gdk_screen_is_composited(screen);
    if (see_through_) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(&GtkShellWindow::on_draw), this);
    logger()->info("window {} label={}", see_through_ ? "see-through" : "opaque", config_.label);
  }
  g_signal_connect(window_, "realize", G_CALLBACK(&GtkShellWindow::on_realize), this);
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
  if (config_.transparent && !see_through_) {
    g_signal_connect(content, "script-message-received::qvThemeColor",
                     G_CALLBACK(&GtkShellWindow::on_theme_color_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "qvThemeColor");
  }
  std::vector<std::string_view> all_scripts;
  if (config_.transparent && !see_through_) all_scripts.push_back(kOpaqueWindowScript);
  all_scripts.insert(all_scripts.end(), scripts.begin(), scripts.end());
  for (std::string_view text : all_scripts) {
    const std::string source(text);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config_.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is a small card whose only endless motion is an indicator a few pixels wide.
  // Composited, WebKit renders and composites the whole page at every frame of it (in
  // software where there is no GPU: 30-45 % of a core); painted directly, only the few
  // pixels that change are redrawn.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  show_background_first();
  if (config_.transparent) {
    // WebKit draws its own background over the window's: an opaque window takes the page's
    // colour there too.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, see_through_ ? &clear : &background_);
  }

  port_ = std::make_shared<detail::PagePort>(config_.label, config_.label,
                                             [weak = weak_from_this()](std::string script) {
                                               if (auto self = weak.lock())
                                                 self->queue_script(std::move(script));
                                             });

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), nullptr);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkShellWindow::on_button_press), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(&GtkShellWindow::on_web_process_terminated), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShellWindow::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkShellWindow::on_configure), this);
  g_signal_connect_after(view_, "size-allocate", G_CALLBACK(&GtkShellWindow::on_view_allocated),
                         this);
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

gboolean GtkShellWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  // An app-paintable window draws no background of its own: clear it so what the page leaves
  // transparent stays transparent, or, on an opaque window, fill it with the page's colour.
  const auto* self = static_cast<GtkShellWindow*>(data);
  cairo_save(cr);
  if (self->see_through_) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  } else {
    const GdkRGBA& c = self->background_;
    cairo_set_source_rgb(cr, c.red, c.green, c.blue);
  }
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  if (self->see_through_) return FALSE;
  // WebKit copies its page image over all it is asked to draw, clearing what lies beyond that
  // image: on a window just grown, before the web process has drawn the new size, the new
  // part would turn black. Laid over the colour as a group, it stays the page's colour.
  cairo_push_group(cr);
  gtk_container_propagate_draw(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_), cr);
  cairo_pop_group_to_source(cr);
  cairo_paint(cr);
  return TRUE;  // the one child is drawn
}

void GtkShellWindow::resize_to(int width, int height) {
  // One resize at a time: the next waits until the page has drawn this one, so the image the
  // window keeps meanwhile is always one the page drew for the window's size.
  if (hold_.active) {
    hold_.next = {width, height};
    return;
  }
  hold_drawing(width, height);
  // A window the user may not resize takes its size from its size request.
  if (!config_.resizable) gtk_widget_set_size_request(window_, width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
}

void GtkShellWindow::hold_drawing(int width, int height) {
  GtkAllocation now{};
  gtk_widget_get_allocation(GTK_WIDGET(view_), &now);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr || !gtk_widget_get_mapped(window_) ||
      (width == now.width && height == now.height)) {
    return;
  }
  // What the page has sent is drawn first: it asks for a smaller window after drawing the
  // smaller card, and that is the image to keep.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_process_updates(gdk_window, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gdk_window_freeze_updates(gdk_window);
  hold_.active = true;
  hold_.waiting = false;
  hold_.from_width = now.width;
  hold_.from_height = now.height;
  ++hold_.generation;
  hold_.timeout = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kHoldLimit,
      [](gpointer data) {
        auto* weak = static_cast<std::weak_ptr<GtkShellWindow>*>(data);
        if (auto self = weak->lock()) {
          self->hold_.timeout = 0;
          self->release_drawing(self->hold_.generation);
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<GtkShellWindow>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<GtkShellWindow>*>(data); });
}

void GtkShellWindow::on_view_allocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  Hold& hold = self->hold_;
  if (!hold.active || hold.waiting ||
      (allocation->width == hold.from_width && allocation->height == hold.from_height)) {
    return;
  }
  // The web process learns the new size before this script: the second animation frame it
  // runs comes after the first one drawn at that size has been sent here.
  hold.waiting = true;
  struct Pending {
    std::weak_ptr<GtkShellWindow> window;
    unsigned generation;
  };
  webkit_web_view_call_async_javascript_function(
      self->view_,
      "return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => "
      "done())));",
      -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error)) {
          g_object_unref(value);
        }
        g_clear_error(&error);
        if (auto self = pending->window.lock(); self && !self->gone()) {
          self->release_drawing(pending->generation);
        }
      },
      new Pending{self->weak_from_this(), hold.generation});
}

void GtkShellWindow::release_drawing(unsigned generation) {
  if (!hold_.active || generation != hold_.generation) return;
  hold_.active = false;
  hold_.waiting = false;
  if (hold_.timeout != 0) {
    g_source_remove(hold_.timeout);
    hold_.timeout = 0;
  }
  if (gone()) return;
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) gdk_window_thaw_updates(gdk_window);
  if (auto next = std::exchange(hold_.next, std::nullopt)) resize_to(next->first, next->second);
}

void GtkShellWindow::on_realize(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  GdkWindow* gdk_window = gtk_widget_get_window(self->window_);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  // The page centres its card horizontally under the top edge: keeping the old pixels there
  // on a resize leaves the card where it was until the page draws the new size.
  XSetWindowAttributes attributes{};
  attributes.bit_gravity = NorthGravity;
  XChangeWindowAttributes(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), CWBitGravity,
                          &attributes);
  self->set_x_background();
}

void GtkShellWindow::on_theme_color_message(WebKitUserContentManager*,
                                            WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (self->gone()) return;
  GdkRGBA colour{};
  if (auto text = message_text(result); text && gdk_rgba_parse(&colour, text->c_str())) {
    self->take_theme_colour(colour);
  }
}

void GtkShellWindow::take_theme_colour(GdkRGBA colour) {
  if (colour.alpha <= 0) return;  // the page names none
  colour.alpha = 1;
  background_ = colour;
  set_x_background();
  if (config_.transparent && !see_through_) webkit_web_view_set_background_color(view_, &colour);
  gtk_widget_queue_draw(window_);
}

void GtkShellWindow::show_background_first() {
  if (!config_.background || see_through_) return;
  const Rgb c = *config_.background;
  background_ = GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, 1};
  // Before the page loads WebKit paints only this; an opaque window also gives it to the X
  // server (on realize), which fills the window with it when it maps, before GTK draws.
  webkit_web_view_set_background_color(view_, &background_);
}

void GtkShellWindow::set_x_background() {
  if (!config_.transparent) return;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  if (see_through_) {
    // All bits clear, alpha too.
    XSetWindowBackground(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), 0);
    return;
  }
  GdkVisual* visual = gdk_window_get_visual(gdk_window);
  const auto channel = [visual](double value, auto details) {
    guint32 mask = 0;
    gint shift = 0, precision = 0;
    details(visual, &mask, &shift, &precision);
    const double max = static_cast<double>((1UL << precision) - 1);
    return (static_cast<unsigned long>(std::lround(std::clamp(value, 0.0, 1.0) * max)) << shift) &
           mask;
  };
  const unsigned long pixel = channel(background_.red, gdk_visual_get_red_pixel_details) |
                              channel(background_.green, gdk_visual_get_green_pixel_details) |
                              channel(background_.blue, gdk_visual_get_blue_pixel_details);
  XSetWindowBackground(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), pixel);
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
  auto text = message_text(result);
  if (!text) {
    logger()->debug("page request dropped window={} reason=not a string", self->config_.label);
    return;
  }
  self->on_message(text->c_str());
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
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

}  // namespace qv_shell::gtk
