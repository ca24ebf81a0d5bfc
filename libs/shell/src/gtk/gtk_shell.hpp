// What the shell's own display tests and benchmarks reach behind the public headers: the
// GTK objects of a running shell. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "qv_shell/app.hpp"

namespace qv_shell::gtk {

// The web view of the window `label` while it exists, else nullptr.
WebKitWebView* web_view_of(App& app, std::string_view label);
// The GTK window `label` while it exists, else nullptr.
GtkWindow* gtk_window_of(App& app, std::string_view label);

}  // namespace qv_shell::gtk
