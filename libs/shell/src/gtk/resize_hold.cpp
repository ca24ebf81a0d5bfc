#include "gtk/resize_hold.hpp"

#include <gdk/gdkx.h>

// After GTK: Xlib's None, Bool and Status macros clash with names used above.
#include <X11/Xlib.h>

namespace qv_shell::gtk {

void ResizeHold::resize_to(int width, int height) {
  // One resize at a time: the next waits until the page has drawn this one, so the image the
  // window keeps meanwhile is always one the page drew for the window's size.
  if (active_) {
    next_ = {width, height};
    return;
  }
  hold_drawing(width, height);
  // A window the user may not resize takes its size from its size request.
  if (!resizable_) gtk_widget_set_size_request(window_, width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
}

void ResizeHold::realized() {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  // The page centres its card horizontally under the top edge: keeping the old pixels there
  // on a resize leaves the card where it was until the page draws the new size.
  XSetWindowAttributes attributes{};
  attributes.bit_gravity = NorthGravity;
  XChangeWindowAttributes(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), CWBitGravity,
                          &attributes);
}

void ResizeHold::hold_drawing(int width, int height) {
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
  active_ = true;
  waiting_ = false;
  from_width_ = now.width;
  from_height_ = now.height;
  ++generation_;
  timeout_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kLimit,
      [](gpointer data) {
        auto* weak = static_cast<std::weak_ptr<ResizeHold>*>(data);
        if (auto self = weak->lock()) {
          self->timeout_ = 0;
          self->release_drawing(self->generation_);
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<ResizeHold>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<ResizeHold>*>(data); });
}

void ResizeHold::view_allocated(const GdkRectangle& allocation) {
  if (view_ == nullptr || !active_ || waiting_ ||
      (allocation.width == from_width_ && allocation.height == from_height_)) {
    return;
  }
  // The web process learns the new size before this script: the second animation frame it
  // runs comes after the first one drawn at that size has been sent here.
  waiting_ = true;
  struct Pending {
    std::weak_ptr<ResizeHold> hold;
    unsigned generation;
  };
  webkit_web_view_call_async_javascript_function(
      view_,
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
        if (auto self = pending->hold.lock(); self && self->window_ != nullptr) {
          self->release_drawing(pending->generation);
        }
      },
      new Pending{weak_from_this(), generation_});
}

void ResizeHold::release_drawing(unsigned generation) {
  if (!active_ || generation != generation_) return;
  active_ = false;
  waiting_ = false;
  if (timeout_ != 0) {
    g_source_remove(timeout_);
    timeout_ = 0;
  }
  if (window_ == nullptr) return;
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) gdk_window_thaw_updates(gdk_window);
  if (auto next = std::exchange(next_, std::nullopt)) resize_to(next->first, next->second);
}

}  // namespace qv_shell::gtk
