#include <memory>
#include <stdexcept>
#include <string>

#include "quen_lo_app_lib/build_settings.hpp"
#include "quen_lo_app_lib/manifest.hpp"

namespace quen_lo_app_lib {
namespace manifest {

static_assert(kContentSecurityPolicy.size() == 145);
static_assert(kDevUrl.starts_with("http://") && kDevUrl.ends_with("/"));
static_assert(build::kUpdaterEndpoint.starts_with("https://"),
              "the updater accepts only HTTPS endpoints");
static_assert(build::kUpdaterEndpoint.ends_with("/updates/latest.json"));
static_assert(build::kUpdaterPubkey.size() == 152,
              "QV_UPDATER_PUBKEY is the Base64 of a two-line minisign public-key file");

std::string_view updater_endpoint() { return build::kUpdaterEndpoint; }
std::string_view updater_pubkey() { return build::kUpdaterPubkey; }

namespace {

qv_shell::WindowConfig main_window() {
  qv_shell::WindowConfig w;
  w.label = kWindowLabel;
  w.url = kWindowPage;
  w.title = kProductName;
  w.width = kWindowWidth;
  w.height = kWindowHeight;
  // Frameless and transparent: the page draws its own card and sizes the window itself.
  w.resizable = false;
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.zoom_hotkeys_enabled = false;
  w.create = true;
  return w;
}

qv_shell::SecurityConfig security() {
  qv_shell::SecurityConfig s;
  s.csp = kContentSecurityPolicy;
  s.dev_csp = std::nullopt;
  s.dangerous_disable_asset_csp_modification = false;
  s.freeze_prototype = false;
  s.asset_protocol_enabled = true;
  s.asset_scope = {std::string(kAssetScope)};
  return s;
}

nlohmann::ordered_json plugin_settings() {
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = nlohmann::ordered_json::array({std::string(updater_endpoint())});
  updater["pubkey"] = std::string(updater_pubkey());
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
  plugins["updater"] = std::move(updater);
  return plugins;
}

qv_shell::SemVer parse_version() {
  auto version = qv_shell::SemVer::parse(kVersion);
  if (!version) throw std::logic_error("manifest version: " + version.error());
  return std::move(*version);
}

}  // namespace
}  // namespace manifest

// The whole manifest is carried so the application describes itself as on every platform, but
// on Linux the shell reads only the version, the identifier, the window (label, page, title,
// size, resizable, decorations, transparent, create), the security policy and asset scope,
// global_page_scripts, the updater's settings, the default window icon, the package's version,
// the permission table and the assets. These are inert here: schema, product_name,
// main_binary_name, tray_icon, macos_private_api, enable_gtk_app_id, dev_url, frontend_dist,
// icons, external_bin; the window's shadow and zoom_hotkeys_enabled; the security section's
// dev_csp, dangerous_disable_asset_csp_modification and freeze_prototype; app_icon; and the
// package's name, authors, description and package_name.
qv_shell::Context run::inner(qv_shell::AssetTable assets) {
  using namespace manifest;

  qv_shell::Config config;
  config.schema = std::nullopt;
  config.product_name = kProductName;
  config.main_binary_name = std::nullopt;
  config.version = kVersion;
  config.identifier = kIdentifier;
  config.windows = {main_window()};
  config.security = security();
  config.tray_icon = false;
  config.macos_private_api = true;  // the transparent window background needs it on macOS
  config.global_page_scripts = true;
  config.enable_gtk_app_id = false;
  config.dev_url = kDevUrl;
  config.frontend_dist = kFrontendDist;
  config.icons.assign(kIcons.begin(), kIcons.end());
  config.external_bin.assign(kExternalBin.begin(), kExternalBin.end());
  config.plugins = plugin_settings();

  qv_shell::Context context;
  context.permissions = std::make_shared<const qv_shell::PermissionTable>(permission_table());
  context.package = {std::string(kProductName), parse_version(), "", std::string(kDescription),
                     std::string(kPackageName)};
  context.config = std::move(config);
  context.app_icon = std::nullopt;
  context.default_window_icon = {default_window_icon_rgba(), kWindowIconSize, kWindowIconSize};
  context.assets =
      std::make_shared<const qv_shell::Assets>(assets, std::string(kContentSecurityPolicy));
  return context;
}

}  // namespace quen_lo_app_lib
