// A stand-in of the desktop portal's network monitor on the session bus, so the end-to-end test
// can take the application (and its web process) off the network and back: GIO's network
// monitor asks the portal when GTK_USE_PORTAL=1. SIGUSR1 toggles the network; "ready" is
// printed once the name is owned.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string_view>

namespace {

constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.portal.NetworkMonitor">
    <method name="GetAvailable"><arg type="b" direction="out"/></method>
    <method name="GetMetered"><arg type="b" direction="out"/></method>
    <method name="GetConnectivity"><arg type="u" direction="out"/></method>
    <method name="GetStatus"><arg type="a{sv}" direction="out"/></method>
    <method name="CanReach">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="b" direction="out"/>
    </method>
    <signal name="changed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.NetworkMonitor";

struct Portal {
  GDBusConnection* connection = nullptr;
  bool available = true;
};

// GNetworkConnectivity: 1 local, 4 full.
guint32 connectivity(const Portal& p) { return p.available ? 4 : 1; }

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  const auto& p = *static_cast<Portal*>(data);
  const std::string_view name(method);
  if (name == "GetAvailable" || name == "CanReach") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", p.available));
  } else if (name == "GetMetered") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "GetConnectivity") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", connectivity(p)));
  } else if (name == "GetStatus") {
    GVariantBuilder status;
    g_variant_builder_init(&status, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&status, "{sv}", "available", g_variant_new_boolean(p.available));
    g_variant_builder_add(&status, "{sv}", "metered", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&status, "{sv}", "connectivity", g_variant_new_uint32(connectivity(p)));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &status));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GError**, gpointer) {
  return g_variant_new_uint32(3);
}

gboolean on_toggle(gpointer data) {
  auto& p = *static_cast<Portal*>(data);
  p.available = !p.available;
  g_dbus_connection_emit_signal(p.connection, nullptr, kPath, kInterface, "changed", nullptr,
                                nullptr);
  std::fprintf(stderr, "network %s\n", p.available ? "up" : "down");
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  Portal portal;
  GError* error = nullptr;
  portal.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (portal.connection == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
  if (node == nullptr ||
      g_dbus_connection_register_object(portal.connection, kPath, node->interfaces[0], &vtable,
                                        &portal, nullptr, &error) == 0) {
    std::fprintf(stderr, "cannot export the monitor: %s\n", error->message);
    return 1;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      portal.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 result = 0;
  if (reply != nullptr) g_variant_get(reply, "(u)", &result);
  if (result != 1) {  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    std::fprintf(stderr, "cannot own the portal's name\n");
    return 1;
  }
  g_variant_unref(reply);
  g_unix_signal_add(SIGUSR1, on_toggle, &portal);
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
