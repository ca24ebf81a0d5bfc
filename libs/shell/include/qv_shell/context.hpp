// The application context: everything the shell receives once at start-up and keeps, read-only,
// for the life of the process — the configuration (identity, the window, security, bundle,
// plug-in settings), the embedded assets, the default window icon, the package information, the
// window permission table and the page scripts. Built by the program's context builder on its
// own thread, then moved to the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_shell/acl.hpp"
#include "qv_shell/assets.hpp"
#include "qv_shell/semver.hpp"

namespace qv_shell {

// An opaque colour, 8 bits a channel.
struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct WindowConfig {
  std::string label;
  std::string url;  // the embedded page, "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool devtools = false;
  bool incognito = false;
  bool create = true;  // created by the shell when its loop is ready
  // What the window and its web view show from their first frame until the page draws (a
  // see-through window stays clear); nullopt: the web view's default, white.
  std::optional<Rgb> background;
  // Scripts run at the start of every page of this window, before the page's own and after the
  // context's page scripts: what the program tells the page before it can ask.
  std::vector<std::string> page_scripts;
};

struct SecurityConfig {
  std::string csp;
  std::optional<std::string> dev_csp;
  bool dangerous_disable_asset_csp_modification = false;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = true;
  std::vector<std::string> asset_scope;  // patterns; "$APPDATA" is the application data directory
};

struct Config {
  std::optional<std::string> schema;
  std::string product_name;
  std::optional<std::string> main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool tray_icon = false;
  bool macos_private_api = false;
  bool global_page_scripts = false;
  bool enable_gtk_app_id = false;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
};

// Pixels stay in the executable's read-only data.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Context {
  Config config;
  std::shared_ptr<const Assets> assets;
  Icon default_window_icon;
  std::optional<Icon> app_icon;
  PackageInfo package;
  std::shared_ptr<const PermissionTable> permissions;
  std::vector<std::string_view> page_scripts;  // installed in every page, in order
};

}  // namespace qv_shell
