// The values the AT-SPI files share: objects on the bus, extents, owned GLib values, the
// interface names, and the decoding of common replies. Pure functions, safe from any thread.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv_platform/accessibility.hpp"

namespace qv_platform::atspi {

inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kCollection = "org.a11y.atspi.Collection";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kValue = "org.a11y.atspi.Value";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
inline constexpr const char* kRegistry = "org.a11y.atspi.Registry";
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr std::uint32_t kScreenCoordinates = 0;
inline constexpr int kDefaultTimeoutMs = 2000;

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

// One object on the bus.
struct Ref {
  std::string bus_name;
  std::string path;
  bool operator==(const Ref&) const = default;
  bool is_application() const { return path == kRootPath; }
};

struct Extents {
  double x = 0, y = 0, width = 0, height = 0;
  bool contains(double px, double py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
  bool intersects(const Extents& o) const {
    return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
  }
  Extents intersection(const Extents& o) const;
};

ax::AxError error_of(const GError* e);
// The object of a "(so)" value; nullopt for the null object.
std::optional<Ref> ref_of(GVariant* so);
// The objects of an "a(so)" array, the null object left out.
std::vector<Ref> refs_of(GVariant* array);
// The objects of a reply "(a(so))".
std::vector<Ref> refs_of_reply(GVariant* reply);
// The state set of a GetState reply, as one word.
std::uint64_t states_of(GVariant* reply);
// The extents of a GetExtents reply "((iiii))".
Extents extents_of(GVariant* reply);
// Arguments made and serialised once, a reference of their own per request.
GVariant* accessible_interface_params();
GVariant* screen_extents_params();
int timeout_ms_of(float seconds);

}  // namespace qv_platform::atspi
