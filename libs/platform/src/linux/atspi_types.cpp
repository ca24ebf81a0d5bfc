#include "atspi_types.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace qv_platform::atspi {

using ax::AxError;

namespace {
constexpr const char* kNullPath = "/org/a11y/atspi/null";
}  // namespace

Extents Extents::intersection(const Extents& o) const {
  const double left = std::max(x, o.x);
  const double top = std::max(y, o.y);
  const double right = std::min(x + width, o.x + o.width);
  const double bottom = std::min(y + height, o.y + o.height);
  return Extents{left, top, std::max(0.0, right - left), std::max(0.0, bottom - top)};
}

AxError error_of(const GError* e) {
  if (e->domain == G_IO_ERROR) {
    if (e->code == G_IO_ERROR_TIMED_OUT || e->code == G_IO_ERROR_CLOSED) {
      return AxError::kCannotComplete;
    }
    return AxError::kFailure;
  }
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return AxError::kCannotComplete;
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY:
      case G_DBUS_ERROR_INVALID_ARGS:
        return AxError::kAttributeUnsupported;
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        return AxError::kInvalidElement;
      default:
        return AxError::kFailure;
    }
  }
  return AxError::kFailure;
}

std::optional<Ref> ref_of(GVariant* so) {
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  g_variant_get(so, "(&s&o)", &name, &path);
  if (name == nullptr || path == nullptr || std::string_view(path) == kNullPath || *name == '\0') {
    return std::nullopt;
  }
  return Ref{name, path};
}

std::vector<Ref> refs_of(GVariant* array) {
  std::vector<Ref> out;
  out.reserve(g_variant_n_children(array));
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "(&s&o)", &name, &path)) {
    if (*name != '\0' && std::string_view(path) != kNullPath) out.push_back(Ref{name, path});
  }
  return out;
}

std::vector<Ref> refs_of_reply(GVariant* reply) {
  Variant array(g_variant_get_child_value(reply, 0));
  return refs_of(array.get());
}

std::uint64_t states_of(GVariant* reply) {
  Variant array(g_variant_get_child_value(reply, 0));
  gsize n = 0;
  const auto* words =
      static_cast<const guint32*>(g_variant_get_fixed_array(array.get(), &n, sizeof(guint32)));
  std::uint64_t bits = 0;
  if (n > 0) bits |= words[0];
  if (n > 1) bits |= static_cast<std::uint64_t>(words[1]) << 32;
  return bits;
}

Extents extents_of(GVariant* reply) {
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_get(reply, "((iiii))", &x, &y, &w, &h);
  return Extents{static_cast<double>(x), static_cast<double>(y), static_cast<double>(w),
                 static_cast<double>(h)};
}

GVariant* accessible_interface_params() {
  static GVariant* const params = g_variant_ref_sink(g_variant_new("(s)", kAccessible));
  return g_variant_ref(params);
}

GVariant* screen_extents_params() {
  static GVariant* const params = g_variant_ref_sink(g_variant_new("(u)", kScreenCoordinates));
  return g_variant_ref(params);
}

int timeout_ms_of(float seconds) {
  return static_cast<int>(std::clamp(std::ceil(static_cast<double>(seconds) * 1000.0), 1.0,
                                     static_cast<double>(G_MAXINT)));
}

}  // namespace qv_platform::atspi
