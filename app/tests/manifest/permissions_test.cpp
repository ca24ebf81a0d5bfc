// The window "main" permission table: what the page may call through the shell's gate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quen_lo_app_lib/manifest.hpp"
#include "qv_shell/acl.hpp"
#include "qv_shell/channel.hpp"

namespace quen_lo_app_lib::manifest {
namespace {

using qv_shell::Origin;
using testing::ElementsAre;

const qv_shell::PermissionTable& table() {
  static const qv_shell::PermissionTable t = permission_table();
  return t;
}

const Origin kLocal = Origin::local("qv://localhost/index.html");
const Origin kRemote = Origin::remote("https://example.com/");

constexpr const char* kProgramCommands[] = {"app_info",
                                            "auth_status",
                                            "close_window",
                                            "discard_session",
                                            "get_theme",
                                            "list_sessions",
                                            "login",
                                            "logout",
                                            "open_permission_settings",
                                            "open_url",
                                            "permission_status",
                                            "recording_state",
                                            "request_permission",
                                            "resize_window",
                                            "retry_failed_uploads",
                                            "set_theme",
                                            "start_recording",
                                            "stop_recording",
                                            "submit_session",
                                            "upload_status"};

// The commands the interface and the shell's drag-region script actually call.
constexpr const char* kCalledByThePage[] = {"plugin:app|version",
                                            "plugin:updater|check",
                                            "plugin:updater|download_and_install",
                                            "plugin:process|restart",
                                            "plugin:window|start_dragging",
                                            "plugin:window|internal_toggle_maximize"};

std::string plugin_of(const std::string& name) {
  const std::size_t bar = name.find('|');
  return name.substr(7, bar - 7);  // after "plugin:"
}

TEST(WindowPermissionTable, HoldsNinetyNineCommandsInByteOrderWithOneGrantEach) {
  const auto& allowed = table().allowed_commands();
  ASSERT_EQ(allowed.size(), 99u);
  EXPECT_EQ(allowed.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(allowed.rbegin()->first, "plugin:window|title");

  std::vector<std::string> names;
  std::map<std::string, int> per_plugin;
  for (const auto& [name, grants] : allowed) {
    names.push_back(name);
    ++per_plugin[plugin_of(name)];
    ASSERT_EQ(grants.size(), 1u) << name;
    const qv_shell::Grant& g = grants[0];
    EXPECT_EQ(g.origin.kind, qv_shell::GrantOrigin::Kind::kLocal) << name;
    ASSERT_EQ(g.windows.size(), 1u) << name;
    EXPECT_EQ(g.windows[0].text(), "main") << name;
    EXPECT_TRUE(g.webviews.empty()) << name;
    EXPECT_FALSE(g.scope.has_value()) << name;
  }
  EXPECT_TRUE(std::ranges::is_sorted(names, [](const std::string& a, const std::string& b) {
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c != 0 ? c < 0 : a.size() < b.size();
  }));
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"process", 2},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"updater", 4},
                                                    {"webview", 4},
                                                    {"window", 29}}));
  EXPECT_TRUE(table().denied_commands().empty());
  EXPECT_FALSE(table().check_program_commands());
  EXPECT_EQ(table().manifests().size(), 12u);
}

TEST(WindowPermissionTable, ResolvesFromTheFourGrants) {
  const auto grants = window_grants();
  std::vector<std::string> permissions;
  std::vector<std::size_t> sizes;
  for (const auto& grant : grants) {
    permissions.push_back(grant.permission);
    EXPECT_THAT(grant.windows, ElementsAre("main"));
    EXPECT_TRUE(grant.webviews.empty());
    EXPECT_EQ(grant.origin.kind, qv_shell::GrantOrigin::Kind::kLocal);
    const std::vector<qv_shell::PermissionGrant> one = {grant};
    sizes.push_back(qv_shell::PermissionTable::build(qv_shell::plugin_permission_manifests(), one)
                        .value()
                        .allowed_commands()
                        .size());
  }
  EXPECT_THAT(permissions, ElementsAre("core:default", "core:window:allow-start-dragging",
                                       "process:default", "updater:default"));
  EXPECT_THAT(sizes, ElementsAre(92u, 1u, 2u, 4u));

  // Dragging is the window change the default set leaves out.
  const std::vector<qv_shell::PermissionGrant> core = {grants[0]};
  const auto core_only =
      qv_shell::PermissionTable::build(qv_shell::plugin_permission_manifests(), core).value();
  EXPECT_FALSE(core_only.allowed_commands().contains("plugin:window|start_dragging"));
  EXPECT_TRUE(core_only.allowed_commands().contains("plugin:window|internal_toggle_maximize"));
}

TEST(WindowPermissionTable, PageOfMainWindowPassesWhatItUses) {
  for (const char* command : kCalledByThePage) {
    EXPECT_EQ(table().gate(command, "main", "main", kLocal), std::nullopt) << command;
  }
  // Granted although nothing calls them.
  for (const char* command :
       {"plugin:updater|install", "plugin:updater|download", "plugin:resources|close"}) {
    EXPECT_EQ(table().gate(command, "main", "main", kLocal), std::nullopt) << command;
  }
  for (const auto& [name, grants] : table().allowed_commands()) {
    EXPECT_EQ(table().gate(name, "main", "main", kLocal), std::nullopt) << name;
  }
  for (const char* command : kProgramCommands) {
    EXPECT_EQ(table().gate(command, "main", "main", kLocal), std::nullopt) << command;
  }
}

TEST(WindowPermissionTable, RefusesWhatIsNotGranted) {
  struct Case {
    const char* command;
    const char* window;
    Origin origin;
  };
  const Case cases[] = {
      // The window changes go through the program's close_window and resize_window.
      {"plugin:window|close", "main", kLocal},
      {"plugin:window|set_size", "main", kLocal},
      {"plugin:window|hide", "main", kLocal},
      {"plugin:window|set_focus", "main", kLocal},
      {"plugin:app|app_hide", "main", kLocal},
      {"plugin:app|set_app_theme", "main", kLocal},
      // Unknown to every plug-in: refused before anyone could say "not found".
      {"plugin:window|fly", "main", kLocal},
      {"plugin:nosuch|thing", "main", kLocal},
      {"plugin:", "main", kLocal},
      // A window that is not exactly "main".
      {"plugin:app|version", "Main", kLocal},
      {"plugin:app|version", "MAIN", kLocal},
      {"plugin:app|version", "main2", kLocal},
      {"plugin:app|version", " main", kLocal},
      {"plugin:app|version", "", kLocal},
      {"plugin:window|start_dragging", "Main", kLocal},
      // A remote page in the window main: even the program's own commands.
      {"plugin:app|version", "main", kRemote},
      {"plugin:updater|check", "main", kRemote},
      {"list_sessions", "main", kRemote},
      {"login", "main", kRemote},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table().gate(c.command, c.window, c.window, c.origin),
              qv_shell::command_not_allowed_text(c.command))
        << c.command << " window=\"" << c.window << "\" remote=" << !c.origin.is_local();
  }
  for (const char* command : kProgramCommands) {
    EXPECT_TRUE(table().gate(command, "main", "main", kRemote).has_value()) << command;
  }
  EXPECT_EQ(table().gate("plugin:window|close", "main", "main", kLocal),
            "Command plugin:window|close not allowed by ACL");
}

TEST(WindowPermissionTable, OtherWindowsKeepTheProgramCommandsOnly) {
  for (const char* window : {"Main", "settings", ""}) {
    for (const auto& [name, grants] : table().allowed_commands()) {
      EXPECT_TRUE(table().gate(name, window, window, kLocal).has_value()) << name << " " << window;
    }
    for (const char* command : kProgramCommands) {
      EXPECT_EQ(table().gate(command, window, window, kLocal), std::nullopt) << command;
    }
  }
  // An unknown program command passes the gate; the handler then answers "not found".
  EXPECT_EQ(table().gate("frobnicate", "main", "main", kLocal), std::nullopt);
  EXPECT_EQ(qv_shell::command_not_found_text("frobnicate"), "Command frobnicate not found");
}

TEST(WindowPermissionTable, ChannelFetchIsNeverRefused) {
  for (const Origin& origin : {kLocal, kRemote}) {
    for (const char* window : {"main", "Main", "other"}) {
      EXPECT_EQ(table().gate(qv_shell::kChannelFetchCommand, window, window, origin), std::nullopt)
          << window;
    }
  }
}

}  // namespace
}  // namespace quen_lo_app_lib::manifest
