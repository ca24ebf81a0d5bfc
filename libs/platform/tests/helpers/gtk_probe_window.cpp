// A GTK 3 window for the desktop tests to click, type into and scroll, exposing its
// accessibility tree like any GTK application: a "Press me" button, a text entry named
// "Notes" and a scrolled list of lines.
//
// Standard output, one line each: "ready {json}" once the window is mapped and active,
// with the process id and each widget's screen rectangle; "clicked" per button click;
// "text <entry text>" per change; "scrolled". Standard input: "freeze <ms>" blocks the
// main loop that long (an application that stops answering); end of input quits.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

GtkWidget* g_window = nullptr;
GtkWidget* g_button = nullptr;
GtkWidget* g_entry = nullptr;
GtkWidget* g_scroller = nullptr;
bool g_announced = false;

std::string rect_of(GtkWidget* widget) {
  int ox = 0;
  int oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(g_window), &ox, &oy);
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(widget, g_window, 0, 0, &x, &y);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return "[" + std::to_string(ox + x) + "," + std::to_string(oy + y) + "," +
         std::to_string(a.width) + "," + std::to_string(a.height) + "]";
}

gboolean announce(gpointer) {
  if (g_announced || !gtk_window_is_active(GTK_WINDOW(g_window))) return G_SOURCE_CONTINUE;
  g_announced = true;
  std::printf("ready {\"pid\":%d,\"button\":%s,\"entry\":%s,\"scroller\":%s}\n",
              static_cast<int>(getpid()), rect_of(g_button).c_str(), rect_of(g_entry).c_str(),
              rect_of(g_scroller).c_str());
  return G_SOURCE_REMOVE;
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (line != nullptr) {
    const std::string command(line);
    g_free(line);
    if (command.rfind("freeze ", 0) == 0) g_usleep(1000 * std::strtoul(command.c_str() + 7, nullptr, 10));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  g_set_prgname("quen-lo-probe");
  gtk_init(&argc, &argv);

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), "Quen-lo probe");
  gtk_window_set_default_size(GTK_WINDOW(g_window), 420, 360);
  gtk_window_move(GTK_WINDOW(g_window), 60, 40);
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_add(GTK_CONTAINER(g_window), box);

  g_button = gtk_button_new_with_label("Press me");
  g_signal_connect(g_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
                     std::printf("clicked\n");
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), g_button, FALSE, FALSE, 0);

  g_entry = gtk_entry_new();
  atk_object_set_name(gtk_widget_get_accessible(g_entry), "Notes");
  g_signal_connect(g_entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     std::printf("text %s\n", gtk_entry_get_text(GTK_ENTRY(e)));
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), g_entry, FALSE, FALSE, 0);

  g_scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_size_request(g_scroller, -1, 200);
  std::string lines;
  for (int i = 1; i <= 200; ++i) lines += "Line " + std::to_string(i) + "\n";
  GtkWidget* label = gtk_label_new(lines.c_str());
  gtk_container_add(GTK_CONTAINER(g_scroller), label);
  g_signal_connect(g_scroller, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     std::printf("scrolled\n");
                     return FALSE;
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), g_scroller, TRUE, TRUE, 0);

  gtk_widget_show_all(g_window);
  g_timeout_add(20, announce, nullptr);
  GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
