// Test stand-ins for the permission table and the asset table: the gate's rules for the
// window "main" (granted plug-in commands from local pages, program commands from local pages,
// the channel fetch always) and a page set that a test fills.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace qv_shell::testing {

// The plug-in commands the stand-in table grants.
inline constexpr const char* kGrantedPluginCommands[] = {
    "plugin:app|version",          "plugin:window|start_dragging",
    "plugin:window|internal_toggle_maximize", "plugin:process|exit",
    "plugin:process|restart",      "plugin:updater|check",
    "plugin:test|echo",            "plugin:test|progress",
};

struct TestAsset {
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;
};

// Replaces the pages Assets::serve answers with, keyed by path ("/index.html"). A path that is
// not there falls back to "/index.html" as the real table does.
void set_test_assets(std::map<std::string, TestAsset> assets);

}  // namespace qv_shell::testing
