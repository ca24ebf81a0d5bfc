// A GTK 3 window for the desktop tests to click, type into and scroll, exposing its
// accessibility tree like any GTK application: a "Press me" button, a text entry named
// "Notes", a scrolled list of lines, and an area whose accessible is a socket embedding a
// document named "Embedded page" that a second process of the probe serves (the way
// WebKitGTK hangs the tree of its web process under its web view).
//
// With the argument "--controls" it also shows a link and a button whose text is an element
// of its own inside them, the way a browser exposes a page's links and buttons, and a combo
// box of colours (Red, Green, Blue) whose popup opens as it is pressed.
//
// Standard output, one line each: "ready {json}" once the window is mapped and active,
// with the process id and each widget's screen rectangle; "clicked" per button click;
// "text <entry text>" per change; "scrolled"; "popup shown" and "popup hidden" as the combo
// box's popup opens and closes; "frozen" as a freeze begins. Standard input:
// "freeze <ms>" blocks the main loop that long (an application that stops answering);
// "move <dx> <dy>" moves the window that far; "margin <px>" sets the space left of the button,
// which moves it right (a change of layout no accessibility event announces); "rename <i>
// <name>" renames file i of "--files"; end of input quits.
#include <gtk/gtk-a11y.h>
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
GtkListStore* g_files = nullptr;
bool g_announced = false;

// A drawing area whose accessible is an ATK socket. It embeds the document ("Embedded page")
// that a second process of this program serves as an ATK plug, the way WebKitGTK's web view
// embeds the tree of its web process.
struct SocketArea {
  GtkDrawingArea parent;
};
struct SocketAreaClass {
  GtkDrawingAreaClass parent_class;
};
G_DEFINE_TYPE(SocketArea, socket_area, GTK_TYPE_DRAWING_AREA)

AtkObject* g_socket = nullptr;
GtkWidget* g_page = nullptr;
bool g_embedded = false;

AtkObject* socket_area_get_accessible(GtkWidget* widget) {
  if (g_socket == nullptr) {
    g_socket = atk_socket_new();
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
      atk_object_set_parent(g_socket, gtk_widget_get_accessible(parent));
    }
  }
  return g_socket;
}

void socket_area_class_init(SocketAreaClass* klass) {
  GTK_WIDGET_CLASS(klass)->get_accessible = socket_area_get_accessible;
}
void socket_area_init(SocketArea*) {}

// The plug's address, the first line of the page process, is embedded in the socket.
gboolean on_plug_id(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) == G_IO_STATUS_NORMAL &&
      line != nullptr) {
    g_strchomp(line);
    if (*line != '\0') {
      atk_socket_embed(ATK_SOCKET(gtk_widget_get_accessible(g_page)), line);
      g_embedded = true;
    }
  }
  g_free(line);
  return G_SOURCE_REMOVE;
}

// Starts the page process; it ends when its input closes with this process.
bool start_page_process() {
  gchar* argv[] = {const_cast<gchar*>("/proc/self/exe"), const_cast<gchar*>("--page"), nullptr};
  gint in = -1;
  gint out = -1;
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                                &in, &out, nullptr, nullptr)) {
    return false;
  }
  (void)in;  // kept open for the life of this process
  GIOChannel* channel = g_io_channel_unix_new(out);
  g_io_add_watch(channel, G_IO_IN, on_plug_id, nullptr);
  g_io_channel_unref(channel);
  return true;
}

// The page process: serves the document as a plug and prints the plug's address.
int page_main(int argc, char** argv) {
  g_set_prgname("quen-lo-probe-page");
  gtk_init(&argc, &argv);
  AtkObject* plug = atk_plug_new();
  atk_object_set_name(plug, "Embedded page");
  atk_object_set_role(plug, ATK_ROLE_DOCUMENT_WEB);
  gchar* id = atk_plug_get_id(ATK_PLUG(plug));
  std::printf("%s\n", id != nullptr ? id : "");
  g_free(id);
  GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(
      in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel* c, GIOCondition, gpointer) -> gboolean {
        gchar buf[64];
        gsize n = 0;
        const GIOStatus status = g_io_channel_read_chars(c, buf, sizeof buf, &n, nullptr);
        if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  gtk_main();
  g_io_channel_unref(in);
  g_object_unref(plug);
  return 0;
}

// Text inside a control: the middle half of the control's rectangle.
struct InnerText {
  AtkObject parent;
};
struct InnerTextClass {
  AtkObjectClass parent_class;
};
void inner_text_component_init(AtkComponentIface* iface) {
  iface->get_extents = [](AtkComponent* component, gint* x, gint* y, gint* w, gint* h,
                          AtkCoordType type) {
    AtkObject* control = atk_object_get_parent(ATK_OBJECT(component));
    atk_component_get_extents(ATK_COMPONENT(control), x, y, w, h, type);
    *x += *w / 4;
    *y += *h / 4;
    *w /= 2;
    *h /= 2;
  };
}
G_DEFINE_TYPE_WITH_CODE(InnerText, inner_text, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, inner_text_component_init))
void inner_text_class_init(InnerTextClass*) {}
void inner_text_init(InnerText*) {}

// A control's accessible with that text as its one child.
struct TextControlAccessible {
  GtkWidgetAccessible parent;
  AtkObject* text;
};
struct TextControlAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};
G_DEFINE_TYPE(TextControlAccessible, text_control_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)
void text_control_accessible_class_init(TextControlAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_n_children = [](AtkObject*) { return 1; };
  atk->ref_child = [](AtkObject* self, gint i) -> AtkObject* {
    if (i != 0) return nullptr;
    return ATK_OBJECT(g_object_ref(reinterpret_cast<TextControlAccessible*>(self)->text));
  };
}
void text_control_accessible_init(TextControlAccessible* self) {
  self->text = ATK_OBJECT(g_object_new(inner_text_get_type(), nullptr));
  atk_object_set_parent(self->text, ATK_OBJECT(self));
}

struct TextControl {
  GtkDrawingArea parent;
};
struct TextControlClass {
  GtkDrawingAreaClass parent_class;
};
G_DEFINE_TYPE(TextControl, text_control, GTK_TYPE_DRAWING_AREA)
void text_control_class_init(TextControlClass* klass) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), text_control_accessible_get_type());
}
void text_control_init(TextControl*) {}

// A link or button (`role`) named `name`, its text a static text or a label (`text_role`).
GtkWidget* text_control(AtkRole role, AtkRole text_role, const char* name) {
  GtkWidget* widget = GTK_WIDGET(g_object_new(text_control_get_type(), nullptr));
  gtk_widget_set_size_request(widget, 160, 32);
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  atk_object_set_role(accessible, role);
  atk_object_set_name(accessible, name);
  AtkObject* text = reinterpret_cast<TextControlAccessible*>(accessible)->text;
  atk_object_set_role(text, text_role);
  atk_object_set_name(text, name);
  return widget;
}

GtkWidget* g_link = nullptr;
GtkWidget* g_labelled = nullptr;
GtkWidget* g_combo = nullptr;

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
  if (g_announced || !g_embedded || !gtk_window_is_active(GTK_WINDOW(g_window))) {
    return G_SOURCE_CONTINUE;
  }
  g_announced = true;
  std::string controls;
  if (g_link != nullptr) {
    controls = ",\"link\":" + rect_of(g_link) + ",\"labelled\":" + rect_of(g_labelled) +
               ",\"combo\":" + rect_of(g_combo);
  }
  std::printf("ready {\"pid\":%d,\"button\":%s,\"entry\":%s,\"scroller\":%s,\"page\":%s%s}\n",
              static_cast<int>(getpid()), rect_of(g_button).c_str(), rect_of(g_entry).c_str(),
              rect_of(g_scroller).c_str(), rect_of(g_page).c_str(), controls.c_str());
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
    if (command.rfind("freeze ", 0) == 0) {
      std::printf("frozen\n");
      g_usleep(1000 * std::strtoul(command.c_str() + 7, nullptr, 10));
    } else if (int dx = 0, dy = 0; std::sscanf(command.c_str(), "move %d %d", &dx, &dy) == 2) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(g_window), &x, &y);
      gtk_window_move(GTK_WINDOW(g_window), x + dx, y + dy);
    } else if (int px = 0; std::sscanf(command.c_str(), "margin %d", &px) == 1) {
      gtk_widget_set_margin_start(g_button, px);
    } else if (command.rfind("rename ", 0) == 0 && g_files != nullptr) {
      int i = 0;
      char name[64]{};
      GtkTreeIter row;
      if (std::sscanf(command.c_str(), "rename %d %63s", &i, name) == 2 &&
          gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(g_files), &row, nullptr, i)) {
        gtk_list_store_set(g_files, &row, 0, name, -1);
      }
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::string(argv[1]) == "--page") return page_main(argc, argv);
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
  g_signal_connect(g_button, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer) { std::printf("clicked\n"); }), nullptr);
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
  if (argc > 2 && std::string(argv[1]) == "--files") {
    // A long list as a file chooser shows a folder: a tree view of that many files, each
    // named beside an icon in one column, with its size in another.
    GtkListStore* store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
    for (int i = 0, n = std::atoi(argv[2]); i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "file-%04d.txt", i);
      const std::string size = std::to_string(i % 97 + 1) + " bytes";
      gtk_list_store_insert_with_values(store, nullptr, -1, 0, name, 1, size.c_str(), -1);
    }
    GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    g_object_unref(store);
    g_files = store;  // the view holds it
    GtkTreeViewColumn* column = gtk_tree_view_column_new();
    gtk_tree_view_column_set_title(column, "Name");
    GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
    g_object_set(icon, "icon-name", "text-x-generic", nullptr);
    gtk_tree_view_column_pack_start(column, icon, FALSE);
    GtkCellRenderer* text = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(column, text, TRUE);
    gtk_tree_view_column_add_attribute(column, text, "text", 0);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), column);
    gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(view), -1, "Size",
                                                gtk_cell_renderer_text_new(), "text", 1, nullptr);
    gtk_container_add(GTK_CONTAINER(g_scroller), view);
  } else {
    std::string lines;
    for (int i = 1; i <= 200; ++i) lines += "Line " + std::to_string(i) + "\n";
    gtk_container_add(GTK_CONTAINER(g_scroller), gtk_label_new(lines.c_str()));
  }
  g_signal_connect(g_scroller, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     std::printf("scrolled\n");
                     return FALSE;
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), g_scroller, TRUE, TRUE, 0);

  if (argc > 1 && std::string(argv[1]) == "--controls") {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    g_link = text_control(ATK_ROLE_LINK, ATK_ROLE_STATIC, "Open the page");
    g_labelled = text_control(ATK_ROLE_PUSH_BUTTON, ATK_ROLE_LABEL, "Send");
    gtk_box_pack_start(GTK_BOX(row), g_link, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), g_labelled, FALSE, FALSE, 0);
    g_combo = gtk_combo_box_text_new();
    for (const char* colour : {"Red", "Green", "Blue"}) {
      gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(g_combo), colour);
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(g_combo), 0);
    g_signal_connect(g_combo, "notify::popup-shown",
                     G_CALLBACK(+[](GObject* combo, GParamSpec*, gpointer) {
                       gboolean shown = FALSE;
                       g_object_get(combo, "popup-shown", &shown, nullptr);
                       std::printf("popup %s\n", shown ? "shown" : "hidden");
                     }),
                     nullptr);
    gtk_box_pack_start(GTK_BOX(row), g_combo, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
  }

  g_page = GTK_WIDGET(g_object_new(socket_area_get_type(), nullptr));
  gtk_widget_set_size_request(g_page, -1, 40);
  gtk_box_pack_start(GTK_BOX(box), g_page, FALSE, FALSE, 0);

  gtk_widget_show_all(g_window);
  if (!start_page_process()) return 1;
  g_timeout_add(20, announce, nullptr);
  GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
