// One window of the GTK shell: a GTK window holding one web view on the embedded page, the
// page's end of the transport (script messages in, replies and channel messages out as
// script), the navigation policy, and the window's events reported to its GtkApp.
//
// Thread-safety: the Window requests may be made from any thread; each is handed to the main
// loop. build(), destroy() and the accessors of the GTK objects are for the main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "gtk/main_queue.hpp"
#include "qv_shell/context.hpp"
#include "qv_shell/shell.hpp"
#include "qv_shell/window.hpp"

namespace qv_shell::gtk {

class GtkApp;

// The error text of a request to a window that is closed.
std::string window_gone_text(std::string_view label);

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  // Nothing is created until build(). `app` outlives the window's GTK side.
  GtkShellWindow(GtkApp& app, WindowConfig config, std::shared_ptr<MainQueue> queue)
      : app_(app), config_(std::move(config)), queue_(std::move(queue)) {}

  const std::string& label() const override { return config_.label; }

  std::expected<void, std::string> close() override;
  std::expected<void, std::string> set_size(LogicalSize size) override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> start_dragging() override;
  std::expected<void, std::string> toggle_maximize() override;
  // Waits up to two seconds for the main loop when called from another thread; nullopt then.
  std::optional<LogicalSize> work_area() override;

  // Creates the GTK window and its web view in `web_context`, with the user scripts `scripts`,
  // on `page_uri`. Fails, naming the window, when GTK cannot create the window. Main thread.
  std::expected<void, std::string> build(WebKitWebContext* web_context,
                                         const std::vector<std::string_view>& scripts,
                                         const Icon& icon, const std::string& page_uri);

  // Destroys the GTK window if it still exists. Main thread.
  void destroy() {
    if (window_ != nullptr && !gone_.load()) gtk_widget_destroy(window_);
  }

  bool gone() const { return gone_.load(std::memory_order_acquire); }
  // The GTK objects while the window exists, else nullptr. Main thread.
  WebKitWebView* view() const { return gone() ? nullptr : view_; }
  GtkWindow* gtk_window() const { return gone() ? nullptr : GTK_WINDOW(window_); }
  // The page's end of the transport; set by build().
  const std::shared_ptr<detail::PagePort>& port() const { return port_; }

 private:
  template <typename F>
  std::expected<void, std::string> on_main(F fn) {
    if (gone() || !queue_->open()) return std::unexpected(window_gone_text(config_.label));
    MainQueue::post(queue_, [weak = weak_from_this(), fn = std::move(fn)] {
      auto self = weak.lock();
      if (self && !self->gone()) fn(*self);
    });
    return {};
  }

  // Scripts wait in order and run in one main-loop turn, so replies and channel messages
  // reach the page in the order they were answered, whatever thread answered them.
  void queue_script(std::string script);
  void run_scripts();
  void evaluate(const std::string& script);
  std::optional<LogicalSize> work_area_now();
  void begin_move_drag();

  // The X server fills what a resize uncovers with the page's colour (clear on a see-through
  // window) until the page repaints, so the window never shows black or stale pixels there.
  void set_x_background();

  // A window asked for another size keeps the image it shows (the X server fills what a
  // resize uncovers with the window's background) until the web view has drawn at its new
  // size, or kHoldLimit has passed: neither a page laid out for the new size nor the page's
  // image of the old size is shown cut to the other.
  void resize_to(int width, int height);
  void hold_drawing(int width, int height);
  void release_drawing(unsigned generation);
  static void on_view_allocated(GtkWidget*, GdkRectangle* allocation, gpointer data);

  void emit(WindowEventKind kind);
  void on_message(const char* text);

  // GTK signal handlers.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data);
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data);
  static void on_realize(GtkWidget*, gpointer data);
  static void on_theme_color_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                     gpointer data);
  // The page's theme colour, painted where an opaque window shows no page.
  void take_theme_colour(GdkRGBA colour);
  // The configured background, shown from the first frame until the page names its colour.
  // Between creating the view and realizing the window.
  void show_background_first();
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
  // A transparent window shows through only on a composited screen; elsewhere the window is
  // opaque and what the page leaves transparent takes the page's theme colour.
  bool see_through_ = false;
  GdkRGBA background_{1, 1, 1, 1};
  struct Hold {
    bool active = false;   // the window's drawing is frozen
    bool waiting = false;  // for the page's frame at the new size
    int from_width = 0;    // the web view's size when the resize was asked for
    int from_height = 0;
    unsigned generation = 0;
    guint timeout = 0;
    std::optional<std::pair<int, int>> next;  // the size asked for meanwhile
  };
  static constexpr guint kHoldLimit = 1000;  // ms
  Hold hold_;
  int width_ = -1;
  int height_ = -1;
  int x_ = 0;
  int y_ = 0;
};

}  // namespace qv_shell::gtk
