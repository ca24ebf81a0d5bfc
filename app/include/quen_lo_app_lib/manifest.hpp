// The application manifest: the build-time description of the application that the shell
// receives once at start-up as the application context — identity and version, the one window,
// the security policy and asset scope, what the bundle carries, the updater's settings and the
// window permission table. Nothing here is read from a file or changes at run time; the
// updater's endpoint and public key are build settings (CMake cache variables
// QV_UPDATER_ENDPOINT and QV_UPDATER_PUBKEY).
//
// Everything here is constant data or a pure function; safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qv_shell/acl.hpp"
#include "qv_shell/assets.hpp"
#include "qv_shell/context.hpp"

namespace quen_lo_app_lib::manifest {

inline constexpr std::string_view kProductName = "Olvarn";
inline constexpr std::string_view kVersion = "0.1.1-beta.8";
// Names the application data directory; also the code signature's identifier.
inline constexpr std::string_view kIdentifier = "com.olvarn.quenlo";
inline constexpr std::string_view kPackageName = "quen-lo-app";
inline constexpr std::string_view kDescription =
    "Olvarn desktop application: a web-view shell over the capture engine";

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowPage = "index.html";
inline constexpr double kWindowWidth = 400;
inline constexpr double kWindowHeight = 676;

// Sent with every page the shell serves, completed with the page's script hashes.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; media-src 'self' asset: http://asset.localhost";
// What the asset protocol may serve: everything below the recorded sessions.
inline constexpr std::string_view kAssetScope = "$APPDATA/sessions/**";

// Development builds only: the interface's dev server, and the built interface relative to app/.
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";
inline constexpr std::string_view kFrontendDist = "../ui/dist";

inline constexpr std::array<std::string_view, 6> kIcons = {
    "icons/32x32.png",      "icons/64x64.png", "icons/128x128.png",
    "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
inline constexpr std::array<std::string_view, 2> kExternalBin = {"binaries/ffmpeg",
                                                                 "binaries/ffprobe"};

// The release manifest the updater fetches (HTTPS, path "/updates/latest.json").
std::string_view updater_endpoint();
// Base64 of a minisign public-key file (comment line and key line); 152 characters.
std::string_view updater_pubkey();

// The default window icon: 32 x 32 RGBA, rows from the top, in read-only data.
inline constexpr std::uint32_t kWindowIconSize = 32;
std::span<const std::uint8_t, kWindowIconSize * kWindowIconSize * 4> default_window_icon_rgba();

// The four grants of the window "main": the core default sets, dragging the window, and the
// process and updater plug-ins' default sets; for pages the shell serves itself.
std::vector<qv_shell::PermissionGrant> window_grants();

// The window permission table resolved from window_grants() and the shell's plug-in manifests.
// Throws std::logic_error when it does not resolve, which the literals above never cause.
qv_shell::PermissionTable permission_table();

}  // namespace quen_lo_app_lib::manifest

namespace quen_lo_app_lib::run {

// The context builder: the manifest with the embedded interface `assets`, ready to hand to the
// shell. `page_scripts` is left empty: the shell installs its own page interface and its
// plug-ins' (Plugin::page_script) when it starts. Runs on the context-creation thread; throws
// std::logic_error only when a literal of the manifest fails to parse (never with the ones
// given), which the caller reports before it exits with status 101.
qv_shell::Context inner(qv_shell::AssetTable assets);

}  // namespace quen_lo_app_lib::run
