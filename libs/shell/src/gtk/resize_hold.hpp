// Changing a window's size without showing a cut card. A window asked for another size keeps the
// image it shows (the X server fills what a resize uncovers with the window's background) until
// the web view has drawn at its new size, or kLimit has passed: neither a page laid out for the
// new size nor the page's image of the old size is shown cut to the other.
//
// Thread-safety: main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <utility>

namespace qv_shell::gtk {

class ResizeHold final : public std::enable_shared_from_this<ResizeHold> {
 public:
  // For `window`, whose one child is `view`, until detach(). Own the hold by a shared_ptr.
  ResizeHold(GtkWidget* window, WebKitWebView* view, bool resizable)
      : window_(window), view_(view), resizable_(resizable) {}
  ResizeHold(const ResizeHold&) = delete;
  ResizeHold& operator=(const ResizeHold&) = delete;

  // Asks for the size `width` x `height` in pixels, holding the window's drawing meanwhile.
  void resize_to(int width, int height);
  // For the window's "realize": the X server keeps the old pixels at the top edge on a resize.
  void realized();
  // For the view's "size-allocate", after the default handler.
  void view_allocated(const GdkRectangle& allocation);
  // The window's widgets are destroyed: the hold touches them no more.
  void detach() {
    window_ = nullptr;
    view_ = nullptr;
  }

 private:
  void hold_drawing(int width, int height);
  void release_drawing(unsigned generation);

  static constexpr guint kLimit = 1000;  // ms

  GtkWidget* window_;
  WebKitWebView* view_;
  const bool resizable_;
  bool active_ = false;   // the window's drawing is frozen
  bool waiting_ = false;  // for the page's frame at the new size
  int from_width_ = 0;    // the web view's size when the resize was asked for
  int from_height_ = 0;
  unsigned generation_ = 0;
  guint timeout_ = 0;
  std::optional<std::pair<int, int>> next_;  // the size asked for meanwhile
};

}  // namespace qv_shell::gtk
