#include <cmath>
#include <future>

#include "gtk/shell_window.hpp"

// What the program asks of a window, from any thread: each request is handed to the main loop,
// or answered at once when made on it.

namespace qv_shell::gtk {

int GtkShellWindow::to_pixels(double logical) {
  if (!std::isfinite(logical) || logical < 1) return 1;
  if (logical > 100000) return 100000;
  return static_cast<int>(std::lround(logical));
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
    hold_->resize_to(width, height);
    return {};
  }
  return on_main([width, height](GtkShellWindow& self) { self.hold_->resize_to(width, height); });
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

}  // namespace qv_shell::gtk
