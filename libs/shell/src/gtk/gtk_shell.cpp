#include "gtk/gtk_shell.hpp"

#include "gtk/gtk_app.hpp"

namespace qv_shell::gtk {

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
