// What a transparent window shows where the page draws nothing. A transparent window shows
// through only on a composited screen; elsewhere the window is opaque and what the page leaves
// transparent takes the page's theme colour, painted by GTK, by WebKit and by the X server alike,
// so the window never shows black or stale pixels there.
//
// Thread-safety: main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace qv_shell::gtk {

class WindowBackground final {
 public:
  // Makes the transparent `window` app-paintable, see-through where the screen composites.
  // Before the window is realized; `window` outlives this object's use.
  explicit WindowBackground(GtkWidget* window);
  WindowBackground(const WindowBackground&) = delete;
  WindowBackground& operator=(const WindowBackground&) = delete;

  bool see_through() const { return see_through_; }

  // The colour shown from the first frame until the page names its own. Before set_view.
  void show_first(GdkRGBA colour) { colour_ = colour; }
  // Gives the window's one child `view` the window's background.
  void set_view(WebKitWebView* view);
  // For the window's "draw": the background, then the view over it. Returns whether the view
  // was drawn.
  gboolean draw(cairo_t* cr) const;
  // The X server fills what a resize uncovers with the page's colour (clear on a see-through
  // window) until the page repaints. Once the window is realized.
  void set_x_background() const;
  // The page's theme colour (`text`, a CSS colour), painted where an opaque window shows no
  // page. Text that names no colour changes nothing.
  void take_theme_colour(const char* text);

 private:
  GtkWidget* const window_;
  WebKitWebView* view_ = nullptr;
  bool see_through_ = false;
  GdkRGBA colour_{1, 1, 1, 1};
};

// The user script an opaque window's page gets before its own: it tells the page that its window
// shows no desktop through it and posts the page's theme colour to the handler "qvThemeColor".
std::string_view opaque_window_script();

}  // namespace qv_shell::gtk
