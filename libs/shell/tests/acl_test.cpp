#include "qv_shell/acl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qv_shell/channel.hpp"

namespace qv_shell {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

TEST(WildcardPattern, MatchesLabelsByteForByte) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "MAIN", false},
      {"main", "main ", false},
      {"main", "mai", false},
      {"main", "", false},
      {"*", "", true},
      {"*", "anything", true},
      {"sub-*", "sub-1", true},
      {"sub-*", "sub", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"?ain", "main", true},
      {"?ain", "ain", false},
      {"[mn]ain", "nain", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[]]", "]", true},
      {"*.com/*", "a.com/x", true},
      {"https://*.example/*", "https://app.example/page", true},
      {"https://*.example/*", "http://app.example/page", false},
  };
  for (const Case& c : cases) {
    auto p = WildcardPattern::compile(c.pattern);
    ASSERT_TRUE(p.has_value()) << c.pattern;
    EXPECT_EQ(p->matches(c.subject), c.match) << c.pattern << " vs \"" << c.subject << '"';
    EXPECT_EQ(p->text(), c.pattern);
  }
}

TEST(WildcardPattern, RefusesAnUnclosedClass) {
  for (const char* bad : {"[abc", "main[", "[!", "[]"}) {
    auto p = WildcardPattern::compile(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_THAT(p.error(), HasSubstr(bad));
  }
}

TEST(PluginPermissionManifests, FollowTheNamingRuleForEveryPermission) {
  const auto manifests = plugin_permission_manifests();
  std::vector<std::string> keys;
  for (const auto& m : manifests) keys.push_back(m.key);
  EXPECT_THAT(keys, ElementsAre("core", "core:app", "core:event", "core:image", "core:menu",
                                "core:path", "core:resources", "core:tray", "core:webview",
                                "core:window", "process", "updater"));

  EXPECT_TRUE(manifests[0].permissions.empty());
  ASSERT_EQ(manifests[0].sets.size(), 1u);
  EXPECT_EQ(manifests[0].sets[0].identifier, "default");
  EXPECT_EQ(manifests[0].sets[0].description, "");
  EXPECT_THAT(manifests[0].sets[0].permissions,
              ElementsAre("core:path:default", "core:event:default", "core:window:default",
                          "core:webview:default", "core:app:default", "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"));

  for (const auto& m : manifests) {
    if (m.key == "core") continue;
    std::set<std::string> identifiers;
    for (const auto& p : m.permissions) {
      EXPECT_TRUE(identifiers.insert(p.identifier).second) << m.key << ":" << p.identifier;
      // "allow-a-b" allows exactly a_b, "deny-a-b" denies exactly a_b.
      const bool allow = p.identifier.starts_with("allow-");
      ASSERT_TRUE(allow || p.identifier.starts_with("deny-")) << p.identifier;
      std::string command = p.identifier.substr(allow ? 6 : 5);
      std::ranges::replace(command, '-', '_');
      EXPECT_THAT(allow ? p.allow : p.deny, ElementsAre(command)) << p.identifier;
      EXPECT_TRUE((allow ? p.deny : p.allow).empty()) << p.identifier;
    }
    ASSERT_EQ(m.sets.size(), 1u) << m.key;
    EXPECT_EQ(m.sets[0].identifier, "default");
    for (const auto& member : m.sets[0].permissions) {
      EXPECT_TRUE(identifiers.contains(member)) << m.key << " default holds " << member;
    }
  }
}

// A small manifest set to show how grants resolve and how the gate decides.
std::vector<PermissionManifest> sample_manifests() {
  return {
      {"core", {}, {{"default", "", {"core:demo:default"}}}},
      {"core:demo",
       {{"allow-read-it", {"read_it"}, {}},
        {"allow-write-it", {"write_it"}, {}},
        {"deny-write-it", {}, {"write_it"}}},
       {{"default", "", {"allow-read-it"}}, {"all", "", {"default", "allow-write-it"}}}},
      {"tool", {{"allow-run", {"run"}, {}}}, {{"default", "", {"allow-run"}}}},
  };
}

PermissionGrant to_main(std::string permission) {
  return {std::move(permission), GrantOrigin::local(), {"main"}, {}};
}

TEST(PermissionTable, ResolvesSetsAndPermissionsIntoFullCommandNames) {
  const std::vector<PermissionGrant> grants = {to_main("core:default"), to_main("core:demo:all"),
                                               to_main("tool:allow-run")};
  auto table = PermissionTable::build(sample_manifests(), grants);
  ASSERT_TRUE(table.has_value()) << table.error();

  std::vector<std::string> names;
  for (const auto& [name, list] : table->allowed_commands()) {
    names.push_back(name);
    // read_it comes through two grants, but they are the same grant.
    EXPECT_EQ(list.size(), 1u) << name;
    EXPECT_EQ(list[0].origin.kind, GrantOrigin::Kind::kLocal);
    ASSERT_EQ(list[0].windows.size(), 1u);
    EXPECT_EQ(list[0].windows[0].text(), "main");
    EXPECT_TRUE(list[0].webviews.empty());
    EXPECT_FALSE(list[0].scope.has_value());
  }
  EXPECT_THAT(names, ElementsAre("plugin:demo|read_it", "plugin:demo|write_it", "plugin:tool|run"));
  EXPECT_TRUE(table->denied_commands().empty());
  EXPECT_FALSE(table->check_program_commands());
  EXPECT_EQ(table->manifests().size(), 3u);
}

TEST(PermissionTable, BuildNamesWhatItCannotResolve) {
  struct Case {
    std::string permission;
    std::string error;
  };
  const Case cases[] = {
      {"nothing:default", "unknown permission manifest nothing"},
      {"core:demo:allow-fly", "unknown permission core:demo:allow-fly"},
      {"default", "permission reference default names no manifest"},
  };
  for (const Case& c : cases) {
    const std::vector<PermissionGrant> grants = {to_main(c.permission)};
    auto table = PermissionTable::build(sample_manifests(), grants);
    ASSERT_FALSE(table.has_value()) << c.permission;
    EXPECT_EQ(table.error(), c.error);
  }

  auto looping = sample_manifests();
  looping[2].sets[0].permissions.push_back("tool:default");
  const std::vector<PermissionGrant> loop = {to_main("tool:default")};
  auto table = PermissionTable::build(looping, loop);
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error(), "permission set tool:default contains itself");

  const std::vector<PermissionGrant> bad_label = {{"tool:default", {}, {"ma[in"}, {}}};
  EXPECT_FALSE(PermissionTable::build(sample_manifests(), bad_label).has_value());

  auto doubled = sample_manifests();
  doubled.push_back(doubled[2]);
  auto twice = PermissionTable::build(doubled, {});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "permission manifest tool given twice");
}

TEST(PermissionTable, GateDecidesByGrantOriginAndLabels) {
  const std::vector<PermissionGrant> grants = {
      to_main("core:demo:default"),
      // A web view pattern alone is enough when it matches.
      {"core:demo:allow-write-it", GrantOrigin::local(), {}, {"editor-*"}},
      // Remote pages of one site may run the tool, and nothing else.
      {"tool:allow-run",
       GrantOrigin::remote(WildcardPattern::compile("https://tools.example/*").value()),
       {"main"},
       {}},
  };
  const PermissionTable table = PermissionTable::build(sample_manifests(), grants).value();
  const Origin local = Origin::local("qv://localhost/index.html");
  const Origin remote = Origin::remote("https://elsewhere.example/");
  const Origin tools = Origin::remote("https://tools.example/page");

  struct Case {
    const char* command;
    const char* window;
    const char* webview;
    Origin origin;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:demo|read_it", "main", "main", local, true},
      {"plugin:demo|read_it", "Main", "Main", local, false},
      {"plugin:demo|read_it", "main", "main", remote, false},
      {"plugin:demo|write_it", "main", "main", local, false},
      {"plugin:demo|write_it", "other", "editor-1", local, true},
      {"plugin:demo|fly", "main", "main", local, false},
      {"plugin:tool|run", "main", "main", local, false},
      {"plugin:tool|run", "main", "main", tools, true},
      {"plugin:tool|run", "main", "main", remote, false},
      // Program commands: any window from a local page, never from a remote one.
      {"list_sessions", "main", "main", local, true},
      {"list_sessions", "other", "x", local, true},
      {"list_sessions", "main", "main", remote, false},
      {"list_sessions", "main", "main", tools, false},
      {"no_such_command", "main", "main", local, true},
      // Channel data is never refused, whoever asks.
      {"plugin:__channel__|fetch", "main", "main", remote, true},
      {"plugin:__channel__|fetch", "other", "x", local, true},
  };
  for (const Case& c : cases) {
    const auto refused = table.gate(c.command, c.window, c.webview, c.origin);
    EXPECT_EQ(!refused.has_value(), c.allowed)
        << c.command << " window=" << c.window << " origin=" << c.origin.url;
    if (refused) {
      EXPECT_EQ(*refused, command_not_allowed_text(c.command));
    }
  }
  EXPECT_EQ(std::string(kChannelFetchCommand), "plugin:__channel__|fetch");

  const auto access = table.resolve_access("plugin:demo|read_it", "main", "main", local);
  ASSERT_TRUE(access.grants.has_value());
  EXPECT_EQ(access.grants->size(), 1u);
  EXPECT_FALSE(access.check_program_commands);
  EXPECT_FALSE(table.resolve_access("plugin:demo|read_it", "x", "x", local).grants.has_value());
}

TEST(PermissionTable, DenyOutweighsAllow) {
  const std::vector<PermissionGrant> grants = {to_main("core:demo:all"),
                                               to_main("core:demo:deny-write-it")};
  const PermissionTable table = PermissionTable::build(sample_manifests(), grants).value();
  EXPECT_EQ(table.denied_commands().size(), 1u);
  EXPECT_EQ(table.gate("plugin:demo|write_it", "main", "main", Origin::local()),
            "Command plugin:demo|write_it not allowed by ACL");
  EXPECT_EQ(table.gate("plugin:demo|read_it", "main", "main", Origin::local()), std::nullopt);
}

TEST(PermissionTable, EmptyTableRefusesPluginsOnly) {
  const PermissionTable empty;
  EXPECT_TRUE(empty.gate("plugin:app|version", "main", "main", Origin::local()).has_value());
  EXPECT_FALSE(empty.gate("login", "main", "main", Origin::local()).has_value());
  EXPECT_FALSE(
      empty.gate("plugin:__channel__|fetch", "main", "main", Origin::remote("https://x/")));
}

TEST(PermissionTexts, AreTheShellsWords) {
  EXPECT_EQ(command_not_allowed_text("plugin:window|close"),
            "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(command_not_found_text("frobnicate"), "Command frobnicate not found");
}

}  // namespace
}  // namespace qv_shell
