// A GTK 3 file chooser open on the folder given as its first argument, for the busy-program
// accessibility benchmark. Appends a line to the file named by its second argument each time
// its main loop was held for more than 100 ms (how long, in ms).
#include <gtk/gtk.h>

#include <cstdio>

namespace {
const char* g_held_log = nullptr;
gint64 g_last_tick = 0;

gboolean tick(gpointer) {
  const gint64 now = g_get_monotonic_time();
  const gint64 late_ms = (now - g_last_tick) / 1000 - 10;
  g_last_tick = now;
  if (late_ms > 100 && g_held_log != nullptr) {
    if (FILE* f = std::fopen(g_held_log, "a")) {
      std::fprintf(f, "%lld\n", static_cast<long long>(late_ms));
      std::fclose(f);
    }
  }
  return G_SOURCE_CONTINUE;
}
}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 3) return 2;
  g_held_log = argv[2];
  g_last_tick = g_get_monotonic_time();
  g_timeout_add(10, tick, nullptr);
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new("Open a file", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 900, 700);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), argv[1]);
  gtk_widget_show_all(dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  return 0;
}
