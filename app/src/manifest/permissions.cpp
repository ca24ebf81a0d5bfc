#include <stdexcept>

#include "quen_lo_app_lib/manifest.hpp"

namespace quen_lo_app_lib::manifest {

std::vector<qv_shell::PermissionGrant> window_grants() {
  const auto to_main = [](const char* permission) {
    return qv_shell::PermissionGrant{
        permission, qv_shell::GrantOrigin::local(), {std::string(kWindowLabel)}, {}};
  };
  // Moving the frameless window by its header is the one window change the page makes through
  // the plug-in; closing and resizing go through the program's own commands.
  //
  // These grants allow 99 plug-in commands: 93 from "core:default" and the dragging grant, 2 of
  // "process", 4 of "updater". The shell has a plug-in behind only 9 of them (app|version,
  // window|start_dragging, window|internal_toggle_maximize, process|exit and |restart, and the
  // four updater commands); the other 90 pass the gate and are answered "Command ... not found".
  // They are granted as the application's permission set is written for every platform.
  return {to_main("core:default"), to_main("core:window:allow-start-dragging"),
          to_main("process:default"), to_main("updater:default")};
}

qv_shell::PermissionTable permission_table() {
  const auto grants = window_grants();
  auto table = qv_shell::PermissionTable::build(qv_shell::plugin_permission_manifests(), grants);
  if (!table) throw std::logic_error("window permission table: " + table.error());
  return std::move(*table);
}

}  // namespace quen_lo_app_lib::manifest
