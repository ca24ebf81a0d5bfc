#include "qv_shell/acl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "qv_shell/channel.hpp"
#include "qv_support/try.hpp"

namespace qv_shell {

std::string command_not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

// ---- wildcard patterns -----------------------------------------------------------------------

namespace {

// The end of the class that starts at `pattern[i]` == '[' (index of its ']'), or npos.
std::size_t class_end(std::string_view pattern, std::size_t i) {
  std::size_t j = i + 1;
  if (j < pattern.size() && pattern[j] == '!') ++j;
  if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading ']' is a member
  while (j < pattern.size() && pattern[j] != ']') ++j;
  return j < pattern.size() ? j : std::string_view::npos;
}

bool class_matches(std::string_view cls, unsigned char c) {
  bool negate = false;
  if (!cls.empty() && cls.front() == '!') {
    negate = true;
    cls.remove_prefix(1);
  }
  bool hit = false;
  for (std::size_t k = 0; k < cls.size(); ++k) {
    const auto lo = static_cast<unsigned char>(cls[k]);
    if (k + 2 < cls.size() && cls[k + 1] == '-') {
      const auto hi = static_cast<unsigned char>(cls[k + 2]);
      hit = hit || (lo <= c && c <= hi);
      k += 2;
    } else {
      hit = hit || lo == c;
    }
  }
  return hit != negate;
}

}  // namespace

std::expected<WildcardPattern, std::string> WildcardPattern::compile(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '[') continue;
    const std::size_t end = class_end(text, i);
    if (end == std::string_view::npos) {
      return std::unexpected(fmt::format("unclosed character class in pattern \"{}\"", text));
    }
    i = end;
  }
  WildcardPattern p;
  p.text_ = std::string(text);
  return p;
}

bool WildcardPattern::matches(std::string_view subject) const {
  const std::string_view p = text_;
  // Iterative match with one backtrack point for the last '*': linear in practice, never
  // exponential.
  std::size_t pi = 0, si = 0;
  std::size_t star_p = std::string_view::npos, star_s = 0;
  while (si < subject.size()) {
    if (pi < p.size()) {
      const char pc = p[pi];
      if (pc == '*') {
        star_p = pi++;
        star_s = si;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++si;
        continue;
      }
      if (pc == '[') {
        const std::size_t end = class_end(p, pi);
        if (class_matches(p.substr(pi + 1, end - pi - 1),
                          static_cast<unsigned char>(subject[si]))) {
          pi = end + 1;
          ++si;
          continue;
        }
      } else if (pc == subject[si]) {
        ++pi;
        ++si;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p + 1;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool GrantOrigin::matches(const Origin& origin) const {
  if (kind == Kind::kLocal) return origin.is_local();
  return !origin.is_local() && url.has_value() && url->matches(origin.url);
}

// ---- the shell's permission manifests ---------------------------------------------------------

namespace {

std::string kebab(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

using Names = std::vector<std::string_view>;

// A plug-in manifest in the shell's usual shape: allow-/deny- per command, and a default set.
PermissionManifest plugin_manifest(std::string key, const Names& commands, const Names& defaults) {
  PermissionManifest m;
  m.key = std::move(key);
  for (std::string_view c : commands) {
    m.permissions.push_back({"allow-" + kebab(c), {std::string(c)}, {}});
    m.permissions.push_back({"deny-" + kebab(c), {}, {std::string(c)}});
  }
  PermissionSet def{"default", "", {}};
  for (std::string_view c : defaults) def.permissions.push_back("allow-" + kebab(c));
  m.sets.push_back(std::move(def));
  return m;
}

// Plug-ins whose default set allows every command they have.
PermissionManifest open_manifest(std::string key, const Names& commands) {
  return plugin_manifest(std::move(key), commands, commands);
}

Names concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

std::vector<PermissionManifest> plugin_permission_manifests() {
  std::vector<PermissionManifest> out;
  out.push_back({"core",
                 {},
                 {{"default",
                   "",
                   {"core:path:default", "core:event:default", "core:window:default",
                    "core:webview:default", "core:app:default", "core:image:default",
                    "core:resources:default", "core:menu:default", "core:tray:default"}}}});

  // shell_version answers the version of this shell itself, version the application's.
  const Names app_default = {"version",         "name",
                             "shell_version",   "identifier",
                             "bundle_type",     "register_listener",
                             "remove_listener", "supports_multiple_windows"};
  const Names app_other = {
      "app_hide",          "app_show",      "default_window_icon", "fetch_data_store_identifiers",
      "remove_data_store", "set_app_theme", "set_dock_visibility"};
  out.push_back(plugin_manifest("core:app", concat(app_default, app_other), app_default));

  out.push_back(open_manifest("core:event", {"emit", "emit_to", "listen", "unlisten"}));
  out.push_back(open_manifest("core:image", {"from_bytes", "from_path", "new", "rgba", "size"}));
  // clang-format off
  out.push_back(open_manifest(
      "core:menu",
      {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
       "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
       "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
       "set_checked", "set_enabled", "set_icon", "set_text", "text"}));
  // clang-format on
  out.push_back(open_manifest("core:path", {"basename", "dirname", "extname", "is_absolute", "join",
                                            "normalize", "resolve", "resolve_directory"}));
  out.push_back(open_manifest("core:resources", {"close"}));
  out.push_back(open_manifest(
      "core:tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                    "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
  out.push_back(open_manifest("core:webview", {"get_all_webviews", "internal_toggle_devtools",
                                               "webview_position", "webview_size"}));

  // The default set holds the queries and the maximise toggle; commands that change the window
  // need a grant of their own.
  const Names window_default = {
      "activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"};
  const Names window_other = {"close",        "hide",     "minimize", "set_focus",
                              "set_position", "set_size", "show",     "start_dragging"};
  out.push_back(
      plugin_manifest("core:window", concat(window_default, window_other), window_default));

  out.push_back(open_manifest("process", {"exit", "restart"}));
  out.push_back(plugin_manifest("updater", {"check", "download", "download_and_install", "install"},
                                {"check", "download", "install", "download_and_install"}));
  return out;
}

// ---- building the table -----------------------------------------------------------------------

namespace {

struct Resolver {
  const std::map<std::string, PermissionManifest>& manifests;
  std::set<std::string> in_progress;  // sets being expanded, to refuse a set that holds itself

  // Appends the full names of the commands that `reference` ("<key>:<identifier>") allows and
  // denies.
  std::expected<void, std::string> resolve(std::string_view reference,
                                           std::vector<std::string>& allow,
                                           std::vector<std::string>& deny) {
    // Manifest keys may hold a colon themselves ("core:window"), identifiers never do.
    const std::size_t colon = reference.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(fmt::format("permission reference {} names no manifest", reference));
    }
    const std::string key(reference.substr(0, colon));
    const std::string_view id = reference.substr(colon + 1);
    const auto m = manifests.find(key);
    if (m == manifests.end()) {
      return std::unexpected(fmt::format("unknown permission manifest {}", key));
    }
    const PermissionManifest& manifest = m->second;
    const std::string plugin = key.starts_with("core:") ? key.substr(5) : key;

    const auto set = std::ranges::find(manifest.sets, id, &PermissionSet::identifier);
    if (set != manifest.sets.end()) {
      const std::string full(reference);
      if (!in_progress.insert(full).second) {
        return std::unexpected(fmt::format("permission set {} contains itself", reference));
      }
      for (const std::string& member : set->permissions) {
        const std::string qualified =
            member.find(':') == std::string::npos ? fmt::format("{}:{}", key, member) : member;
        if (auto r = resolve(qualified, allow, deny); !r) return r;
      }
      in_progress.erase(full);
      return {};
    }
    const auto perm = std::ranges::find(manifest.permissions, id, &PermissionEntry::identifier);
    if (perm == manifest.permissions.end()) {
      return std::unexpected(fmt::format("unknown permission {}", reference));
    }
    for (const std::string& c : perm->allow)
      allow.push_back(fmt::format("plugin:{}|{}", plugin, c));
    for (const std::string& c : perm->deny) deny.push_back(fmt::format("plugin:{}|{}", plugin, c));
    return {};
  }
};

std::expected<std::vector<WildcardPattern>, std::string> compile_all(
    const std::vector<std::string>& texts) {
  std::vector<WildcardPattern> out;
  for (const std::string& t : texts) {
    QV_TRY_ASSIGN(auto p, WildcardPattern::compile(t));
    out.push_back(std::move(p));
  }
  return out;
}

void add_grant(PermissionTable::CommandMap& map, const std::string& command, const Grant& grant) {
  auto& grants = map[command];
  // The same command reached through two sets of one grant is still one grant.
  if (std::ranges::find(grants, grant) == grants.end()) grants.push_back(grant);
}

bool grant_matches(const Grant& g, std::string_view window_label, std::string_view webview_label,
                   const Origin& origin) {
  if (!g.origin.matches(origin)) return false;
  const auto hit = [](const std::vector<WildcardPattern>& ps, std::string_view label) {
    return std::ranges::any_of(ps, [&](const WildcardPattern& p) { return p.matches(label); });
  };
  return hit(g.webviews, webview_label) || hit(g.windows, window_label);
}

}  // namespace

std::expected<PermissionTable, std::string> PermissionTable::build(
    std::vector<PermissionManifest> manifests, std::span<const PermissionGrant> grants) {
  PermissionTable table;
  for (PermissionManifest& m : manifests) {
    const std::string key = m.key;
    if (!table.manifests_.try_emplace(key, std::move(m)).second) {
      return std::unexpected(fmt::format("permission manifest {} given twice", key));
    }
  }
  for (const PermissionGrant& request : grants) {
    Grant grant;
    grant.origin = request.origin;
    QV_TRY_ASSIGN(auto windows, compile_all(request.windows));
    QV_TRY_ASSIGN(auto webviews, compile_all(request.webviews));
    grant.windows = std::move(windows);
    grant.webviews = std::move(webviews);

    std::vector<std::string> allow, deny;
    Resolver resolver{table.manifests_, {}};
    QV_TRY(resolver.resolve(request.permission, allow, deny));
    for (const std::string& c : allow) add_grant(table.allowed_, c, grant);
    for (const std::string& c : deny) add_grant(table.denied_, c, grant);
  }
  return table;
}

PermissionTable::Access PermissionTable::resolve_access(std::string_view command,
                                                        std::string_view window_label,
                                                        std::string_view webview_label,
                                                        const Origin& origin) const {
  Access access;
  access.check_program_commands = check_program_commands_;
  const auto matching = [&](const CommandMap& map) {
    std::vector<Grant> out;
    if (auto it = map.find(std::string(command)); it != map.end()) {
      for (const Grant& g : it->second) {
        if (grant_matches(g, window_label, webview_label, origin)) out.push_back(g);
      }
    }
    return out;
  };
  if (!matching(denied_).empty()) return access;
  if (auto allowed = matching(allowed_); !allowed.empty()) access.grants = std::move(allowed);
  return access;
}

std::optional<std::string> PermissionTable::gate(std::string_view command,
                                                 std::string_view window_label,
                                                 std::string_view webview_label,
                                                 const Origin& origin) const {
  // The page's channel plumbing must work for every page that holds a channel.
  if (command == kChannelFetchCommand) return std::nullopt;
  const Access access = resolve_access(command, window_label, webview_label, origin);
  if (access.grants.has_value()) return std::nullopt;
  if (command.starts_with("plugin:")) return command_not_allowed_text(command);
  if (!origin.is_local() || access.check_program_commands) return command_not_allowed_text(command);
  return std::nullopt;
}

}  // namespace qv_shell
