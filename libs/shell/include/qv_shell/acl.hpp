// The window permission table: which plug-in commands a page in a window may call, and the gate
// that every call from a page passes before it runs. Built once with the application context,
// read-only afterwards; safe to share between threads.
//
// The table is resolved from the plug-ins' permission manifests (the shell's data, see
// plugin_permission_manifests) and the grants a program makes to its windows: a grant names a
// permission or a set of one manifest as "<manifest key>:<identifier>" ("core:path:default",
// "core:window:allow-start-dragging"). Every permission allows or denies exactly one command:
// "allow-<name>" / "deny-<name>" with the name's "_" written as "-". A command's full name is
// "plugin:<plug-in>|<command>", the plug-in being the manifest key without a leading "core:".
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_shell/invoke.hpp"

namespace qv_shell {

// "Command {} not allowed by ACL" / "Command {} not found" with the full command name.
std::string command_not_allowed_text(std::string_view command);
std::string command_not_found_text(std::string_view command);

// A wildcard pattern over labels and addresses: "*" any run of bytes, "?" one byte,
// "[abc]" / "[a-z]" / "[!a-z]" one byte of (or not of) the class; every other byte stands for
// itself, case significant. Plain value.
class WildcardPattern {
 public:
  // The compiled pattern; an error text for an unclosed or empty class.
  [[nodiscard]] static std::expected<WildcardPattern, std::string> compile(std::string_view text);
  bool matches(std::string_view subject) const;
  const std::string& text() const { return text_; }
  friend bool operator==(const WildcardPattern& a, const WildcardPattern& b) {
    return a.text_ == b.text_;
  }

 private:
  std::string text_;
};

// Where a grant applies: pages the shell serves itself, or remote pages whose address matches.
struct GrantOrigin {
  enum class Kind { kLocal, kRemote };
  Kind kind = Kind::kLocal;
  std::optional<WildcardPattern> url;  // remote only

  static GrantOrigin local() { return {}; }
  static GrantOrigin remote(WildcardPattern url) { return {Kind::kRemote, std::move(url)}; }
  bool matches(const Origin& origin) const;
  friend bool operator==(const GrantOrigin&, const GrantOrigin&) = default;
};

// One grant of one command in the table.
struct Grant {
  GrantOrigin origin;
  std::vector<WildcardPattern> windows;   // window label patterns
  std::vector<WildcardPattern> webviews;  // web-view label patterns
  std::optional<std::uint64_t> scope;     // key into the command scopes; none here
  friend bool operator==(const Grant&, const Grant&) = default;
};

// The permission manifest of one plug-in (the shell's data).
struct PermissionEntry {
  std::string identifier;          // "allow-exit"
  std::vector<std::string> allow;  // command names after "|"
  std::vector<std::string> deny;
};
struct PermissionSet {
  std::string identifier;  // "default"
  std::string description;
  // Members: identifiers of this manifest ("allow-exit") or qualified references
  // ("core:path:default").
  std::vector<std::string> permissions;
};
struct PermissionManifest {
  std::string key;  // "core", "core:window", "process", ...
  std::vector<PermissionEntry> permissions;
  std::vector<PermissionSet> sets;
};

// The permission manifests of the shell's plug-ins, keyed "core", "core:app", "core:event",
// "core:image", "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
// "core:window", "process", "updater". Every manifest but "core" has one "allow-" and one "deny-"
// permission per command and a set "default"; "core" holds only its set "default" of the nine
// core plug-ins' default sets. The app plug-in reports the shell's own version as
// "plugin:app|shell_version".
std::vector<PermissionManifest> plugin_permission_manifests();

// What a program grants: a permission or set, to the windows / web views whose labels match.
struct PermissionGrant {
  std::string permission;  // "<manifest key>:<identifier>"
  GrantOrigin origin;
  std::vector<std::string> windows;  // label patterns, compiled when the table is built
  std::vector<std::string> webviews;
};

class PermissionTable {
 public:
  using CommandMap = std::map<std::string, std::vector<Grant>>;  // byte order of the name

  // The empty table: refuses every plug-in command, checks no program command.
  PermissionTable() = default;

  // Resolves `grants` against `manifests`. An error text names an unknown manifest, permission
  // or set, a set that contains itself, or a label pattern that does not compile.
  [[nodiscard]] static std::expected<PermissionTable, std::string> build(
      std::vector<PermissionManifest> manifests, std::span<const PermissionGrant> grants);

  // The lookup: the grants of `command` (copies, in table order) that match the caller; nullopt
  // when none matches or a matching deny exists. Comes with whether program commands are checked.
  struct Access {
    std::optional<std::vector<Grant>> grants;
    bool check_program_commands = false;
  };
  Access resolve_access(std::string_view command, std::string_view window_label,
                        std::string_view webview_label, const Origin& origin) const;

  // The gate for one call from a page: nullopt when the call may go on to its plug-in or the
  // program's handler; otherwise the error text it is refused with (command_not_allowed_text).
  // The internal channel-data fetch is never refused.
  std::optional<std::string> gate(std::string_view command, std::string_view window_label,
                                  std::string_view webview_label, const Origin& origin) const;

  const CommandMap& allowed_commands() const { return allowed_; }
  const CommandMap& denied_commands() const { return denied_; }
  const std::map<std::string, PermissionManifest>& manifests() const { return manifests_; }
  bool check_program_commands() const { return check_program_commands_; }

 private:
  std::map<std::string, PermissionManifest> manifests_;
  CommandMap allowed_;
  CommandMap denied_;
  bool check_program_commands_ = false;
};

}  // namespace qv_shell
