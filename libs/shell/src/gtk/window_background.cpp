#include "gtk/window_background.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

// After GTK: Xlib's None, Bool and Status macros clash with names used above.
#include <X11/Xlib.h>

namespace qv_shell::gtk {

// Tells the page, before its own scripts run, that its window shows no desktop through it.
// An opaque window also hears the page's theme colour from the page itself: WebKit announces
// it (notify::theme-color) only when it composites the page, which it does not (see the
// hardware acceleration policy of the window's web view).
std::string_view opaque_window_script() {
  return R"js(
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
}

WindowBackground::WindowBackground(GtkWidget* window) : window_(window) {
  // Without a compositing manager an alpha channel is not blended with the desktop: the
  // transparent parts would show black and stale pixels.
  GdkScreen* screen = gtk_widget_get_screen(window_);
  GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
  see_through_ = visual != nullptr && gdk_screen_is_composited(screen);
  if (see_through_) gtk_widget_set_visual(window_, visual);
  gtk_widget_set_app_paintable(window_, TRUE);
}

void WindowBackground::set_view(WebKitWebView* view) {
  view_ = view;
  // WebKit draws its own background over the window's: an opaque window takes the page's
  // colour there too.
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, see_through_ ? &clear : &colour_);
}

gboolean WindowBackground::draw(cairo_t* cr) const {
  // An app-paintable window draws no background of its own: clear it so what the page leaves
  // transparent stays transparent, or, on an opaque window, fill it with the page's colour.
  cairo_save(cr);
  if (see_through_) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  } else {
    cairo_set_source_rgb(cr, colour_.red, colour_.green, colour_.blue);
  }
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  if (see_through_) return FALSE;
  // WebKit copies its page image over all it is asked to draw, clearing what lies beyond that
  // image: on a window just grown, before the web process has drawn the new size, the new
  // part would turn black. Laid over the colour as a group, it stays the page's colour.
  cairo_push_group(cr);
  gtk_container_propagate_draw(GTK_CONTAINER(window_), GTK_WIDGET(view_), cr);
  cairo_pop_group_to_source(cr);
  cairo_paint(cr);
  return TRUE;  // the one child is drawn
}

void WindowBackground::set_x_background() const {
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
  const unsigned long pixel = channel(colour_.red, gdk_visual_get_red_pixel_details) |
                              channel(colour_.green, gdk_visual_get_green_pixel_details) |
                              channel(colour_.blue, gdk_visual_get_blue_pixel_details);
  XSetWindowBackground(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), pixel);
}

void WindowBackground::take_theme_colour(const char* text) {
  GdkRGBA colour{};
  if (!gdk_rgba_parse(&colour, text)) return;
  if (colour.alpha <= 0) return;  // the page names none
  colour.alpha = 1;
  colour_ = colour;
  set_x_background();
  if (!see_through_) webkit_web_view_set_background_color(view_, &colour);
  gtk_widget_queue_draw(window_);
}

}  // namespace qv_shell::gtk
