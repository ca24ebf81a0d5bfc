// A GTK 3 file chooser open on the folder given as its first argument, for the busy-program
// accessibility benchmark. Appends a line to the file named by its second argument each time
// its main loop was held for more than 100 ms (how long, in ms). Its title says which rows of
// the file list are in view: "V:<first>:<last>" (row numbers from 0, partly shown ones too).
#include <gtk/gtk.h>

#include <cstdio>

namespace {
const char* g_held_log = nullptr;
gint64 g_last_tick = 0;

GtkWidget* g_dialog = nullptr;
GtkTreeView* g_files = nullptr;

// The file list: the dialog's tree view that shows a folder (the sidebar's places are not one).
GtkTreeView* find_files(GtkWidget* w) {
  if (GTK_IS_TREE_VIEW(w) && gtk_tree_view_get_n_columns(GTK_TREE_VIEW(w)) > 1) {
    return GTK_TREE_VIEW(w);
  }
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkTreeView* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = find_files(GTK_WIDGET(c->data));
  }
  g_list_free(children);
  return found;
}

gboolean report_view(gpointer) {
  if (g_files == nullptr) g_files = find_files(g_dialog);
  GtkTreePath* first = nullptr;
  GtkTreePath* last = nullptr;
  if (g_files != nullptr && gtk_tree_view_get_visible_range(g_files, &first, &last)) {
    char title[64];
    std::snprintf(title, sizeof title, "V:%d:%d", gtk_tree_path_get_indices(first)[0],
                  gtk_tree_path_get_indices(last)[0]);
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(g_dialog)), title) != 0) {
      gtk_window_set_title(GTK_WINDOW(g_dialog), title);
    }
    gtk_tree_path_free(first);
    gtk_tree_path_free(last);
  }
  return G_SOURCE_CONTINUE;
}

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
  g_dialog =
      gtk_file_chooser_dialog_new("Open a file", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_default_size(GTK_WINDOW(g_dialog), 900, 700);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(g_dialog), argv[1]);
  gtk_widget_show_all(g_dialog);
  g_timeout_add(50, report_view, nullptr);
  gtk_dialog_run(GTK_DIALOG(g_dialog));
  return 0;
}
