#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "bodies.hpp"
#include "qv_capture/platform/macos/permissions.hpp"
#include "qv_support/try.hpp"
#include "web_url.hpp"

namespace quen_lo_app_lib::commands::detail {

namespace {

namespace permissions = qv_capture::platform::macos::permissions;
using qv_platform::PermissionKind;

struct KindEntry {
  std::string_view kind;
  PermissionKind value;
};

constexpr KindEntry kKinds[] = {
    {"screen", PermissionKind::kScreen},
    {"accessibility", PermissionKind::kAccessibility},
    {"microphone", PermissionKind::kMicrophone},
};

std::expected<const KindEntry*, std::string> find_kind(std::string_view kind) {
  for (const auto& entry : kKinds) {
    if (entry.kind == kind) return &entry;
  }
  return std::unexpected(fmt::format("unknown permission kind: {}", kind));
}

double clamp_extent(double value, std::optional<double> limit) {
  return std::min(value, limit.value_or(kMaxWindowExtent));
}

}  // namespace

Result close_window(qv_shell::Window& window) {
  QV_TRY(window.close());
  return nullptr;
}

Result resize_window(qv_shell::Window& window, double width, double height) {
  // Anything else would reach the window system as an overflowing or negative size.
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
    return std::unexpected(fmt::format(
        "refusing window size {}x{}: width and height must be finite and above 0", width, height));
  }
  std::optional<double> max_width;
  std::optional<double> max_height;
  if (const auto area = window.work_area()) {
    if (std::isfinite(area->width) && area->width > 0) max_width = area->width;
    if (std::isfinite(area->height) && area->height > 0) max_height = area->height;
  }
  const qv_shell::LogicalSize size{clamp_extent(width, max_width),
                                   clamp_extent(height, max_height)};
  QV_TRY(window.set_size(size));
  return nullptr;
}

Result open_url(const ResolvedServices& services, std::string_view url) {
  QV_TRY_ASSIGN(auto address, normalise_web_url(url));
  QV_TRY(services.url_handler->open(address));
  return nullptr;
}

Result permission_status(const ResolvedServices& services) {
  auto& desktop = *services.desktop;
  Json status = Json::object();
  status["screen_recording"] = permissions::screen_recording_granted(desktop);
  status["accessibility"] = permissions::accessibility_granted(desktop);
  status["microphone"] = permissions::microphone_granted(desktop);
  return status;
}

Result request_permission(const ResolvedServices& services, std::string_view kind) {
  QV_TRY_ASSIGN(auto entry, find_kind(kind));
  auto& desktop = *services.desktop;
  switch (entry->value) {
    case PermissionKind::kScreen:
      (void)permissions::request_screen_recording(desktop);
      break;
    case PermissionKind::kAccessibility:
      permissions::request_accessibility(desktop);
      break;
    case PermissionKind::kMicrophone:
      permissions::request_microphone_access(desktop);
      break;
  }
  return nullptr;
}

Result open_permission_settings(const ResolvedServices& services, std::string_view kind) {
  QV_TRY_ASSIGN(auto entry, find_kind(kind));
  // The page is the desktop's to name; one without such a page has nothing to open.
  const auto address = services.desktop->permission_settings_address(entry->value);
  if (!address) {
    return std::unexpected(fmt::format(
        "could not open System Settings: this desktop has no settings page for the {} permission",
        kind));
  }
  if (auto opened = services.url_handler->open(*address); !opened) {
    return std::unexpected(fmt::format("could not open System Settings: {}", opened.error()));
  }
  return nullptr;
}

Result app_info() {
  Json info = Json::object();
  info["name"] = "Olvarn";
  info["version"] = "0.0.0";
  return info;
}

}  // namespace quen_lo_app_lib::commands::detail
