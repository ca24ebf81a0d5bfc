#include "gtk/shell_window.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "gtk/gtk_app.hpp"
#include "gtk/navigation_policy.hpp"
#include "qv_support/log.hpp"

namespace qv_shell::gtk {

namespace {

std::shared_ptr<spdlog::logger> logger() { return qv_support::log::get("qv_shell"); }

// The text a page posted to a message handler; nullopt when it posted something else.
std::optional<std::string> message_text(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
  gchar* text = jsc_value_to_string(value);
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace

std::string window_gone_text(std::string_view label) {
  return fmt::format("window {} is closed", label);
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
    background_ = std::make_unique<WindowBackground>(window_);
    g_signal_connect(window_, "draw", G_CALLBACK(&GtkShellWindow::on_draw), this);
    logger()->info("window {} label={}", background_->see_through() ? "see-through" : "opaque",
                   config_.label);
  }
  // An opaque window hears the page's theme colour.
  const bool opaque = background_ != nullptr && !background_->see_through();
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
  if (opaque) {
    g_signal_connect(content, "script-message-received::qvThemeColor",
                     G_CALLBACK(&GtkShellWindow::on_theme_color_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "qvThemeColor");
  }
  std::vector<std::string_view> all_scripts;
  if (opaque) all_scripts.push_back(opaque_window_script());
  all_scripts.insert(all_scripts.end(), scripts.begin(), scripts.end());
  all_scripts.insert(all_scripts.end(), config_.page_scripts.begin(), config_.page_scripts.end());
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
  if (background_ != nullptr) {
    // Before the page loads WebKit paints only this, and an opaque window gives it to the X
    // server (on realize), which fills the window with it when it maps, before GTK draws.
    if (const auto& c = config_.background) {
      background_->show_first(GdkRGBA{c->red / 255.0, c->green / 255.0, c->blue / 255.0, 1});
    }
    background_->set_view(view_);
  }
  hold_ = std::make_shared<ResizeHold>(window_, view_, config_.resizable);

  scripts_ =
      std::make_shared<ScriptQueue>(queue_, [weak = weak_from_this()](const std::string& script) {
        auto self = weak.lock();
        if (!self || self->gone()) return;
        webkit_web_view_evaluate_javascript(self->view_, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      });
  port_ = std::make_shared<detail::PagePort>(config_.label, config_.label,
                                             [weak = std::weak_ptr(scripts_)](std::string script) {
                                               if (auto scripts = weak.lock())
                                                 scripts->push(std::move(script));
                                             });

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&decide_navigation_policy), nullptr);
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
  self->hold_->detach();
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
  return static_cast<GtkShellWindow*>(data)->background_->draw(cr);
}

void GtkShellWindow::on_realize(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->hold_->realized();
  if (self->background_ != nullptr) self->background_->set_x_background();
}

void GtkShellWindow::on_view_allocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  static_cast<GtkShellWindow*>(data)->hold_->view_allocated(*allocation);
}

void GtkShellWindow::on_theme_color_message(WebKitUserContentManager*,
                                            WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (self->gone()) return;
  if (auto text = message_text(result)) self->background_->take_theme_colour(text->c_str());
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

void GtkShellWindow::on_web_process_terminated(WebKitWebView*,
                                               WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  logger()->error("web process ended window={} reason={}", self->config_.label,
                  static_cast<int>(reason));
}

}  // namespace qv_shell::gtk
