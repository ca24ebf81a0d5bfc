// The application context as the builder hands it to the shell.
#include "quen_lo_app_lib/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qv_shell/context.hpp"
#include "qv_shell_fixture_assets/embedded_assets.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace quen_lo_app_lib::manifest {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;

const qv_shell::Context& context() {
  static const qv_shell::Context c = run::inner(qv_shell_fixture_assets::embedded_assets());
  return c;
}

std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::ranges::count(text, '=')));
  return out;
}

TEST(ApplicationContext, IdentityVersionAndPackage) {
  const auto& c = context().config;
  EXPECT_EQ(c.schema, std::nullopt);
  EXPECT_EQ(c.product_name, "Olvarn");
  EXPECT_EQ(c.main_binary_name, std::nullopt);
  EXPECT_EQ(c.version, "0.1.1-beta.8");
  EXPECT_EQ(c.identifier, "com.olvarn.quenlo");

  const auto& p = context().package;
  EXPECT_EQ(p.name, "Olvarn");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 1u);
  EXPECT_EQ(p.version.patch, 1u);
  EXPECT_THAT(p.version.pre, ElementsAre("beta", "8"));
  EXPECT_EQ(p.version.build, "");
  EXPECT_EQ(p.version.to_string(), c.version);
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.package_name, "quen-lo-app");
  EXPECT_THAT(p.description, HasSubstr("Olvarn"));
  EXPECT_THAT(p.description, HasSubstr("desktop application"));
  EXPECT_EQ(p.description.find('\n'), std::string::npos);

  EXPECT_EQ(context().app_icon, std::nullopt);
  EXPECT_TRUE(context().page_scripts.empty());
}

TEST(ApplicationContext, OneFramelessTransparentWindow) {
  ASSERT_EQ(context().config.windows.size(), 1u);
  const qv_shell::WindowConfig& w = context().config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Olvarn");
  EXPECT_EQ(w.width, 400);
  EXPECT_EQ(w.height, 676);
  EXPECT_TRUE(w.create);
  // What differs from the shell's defaults.
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.shadow);
  // What keeps them.
  const qv_shell::WindowConfig defaults;
  EXPECT_EQ(w.maximizable, defaults.maximizable);
  EXPECT_EQ(w.minimizable, defaults.minimizable);
  EXPECT_EQ(w.closable, defaults.closable);
  EXPECT_TRUE(w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.always_on_bottom ||
               w.visible_on_all_workspaces || w.content_protected || w.skip_taskbar ||
               w.incognito || w.zoom_hotkeys_enabled);
  EXPECT_TRUE(w.visible && w.focus && w.focusable && w.drag_drop_enabled);
  EXPECT_EQ(w.devtools, defaults.devtools);
}

TEST(ApplicationContext, SecurityAndShellSettings) {
  const auto& c = context().config;
  const std::string policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "font-src 'self' data:; media-src 'self' asset: http://asset.localhost";
  EXPECT_EQ(c.security.csp, policy);
  EXPECT_EQ(c.security.csp.size(), 145u);
  EXPECT_EQ(c.security.dev_csp, std::nullopt);
  EXPECT_FALSE(c.security.dangerous_disable_asset_csp_modification);
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_TRUE(c.security.asset_protocol_enabled);
  EXPECT_THAT(c.security.asset_scope, ElementsAre("$APPDATA/sessions/**"));

  EXPECT_FALSE(c.tray_icon);
  EXPECT_TRUE(c.macos_private_api);
  EXPECT_TRUE(c.global_page_scripts);
  EXPECT_FALSE(c.enable_gtk_app_id);
  EXPECT_EQ(c.dev_url, "http://localhost:1420/");
  EXPECT_EQ(c.frontend_dist, "../ui/dist");
  EXPECT_THAT(c.icons, ElementsAre("icons/32x32.png", "icons/64x64.png", "icons/128x128.png",
                                   "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"));
  EXPECT_THAT(c.external_bin, ElementsAre("binaries/ffmpeg", "binaries/ffprobe"));
}

TEST(ApplicationContext, UpdaterSettingsAndPublicKey) {
  const auto& plugins = context().config.plugins;
  ASSERT_TRUE(plugins.is_object());
  ASSERT_EQ(plugins.size(), 1u);
  const auto& updater = plugins.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater.begin().key(), "endpoints");
  ASSERT_TRUE(updater.at("endpoints").is_array());
  ASSERT_EQ(updater.at("endpoints").size(), 1u);

  const std::string endpoint = updater.at("endpoints")[0].get<std::string>();
  EXPECT_EQ(endpoint, updater_endpoint());
  EXPECT_THAT(endpoint, StartsWith("https://"));
  const std::size_t path = endpoint.find('/', 8);
  ASSERT_NE(path, std::string::npos);
  EXPECT_EQ(endpoint.substr(path), "/updates/latest.json");
  EXPECT_EQ(endpoint.find('{'), std::string::npos);  // no per-installation placeholders

  // The minisign public-key file: a comment naming the key id, then "Ed" + id + key.
  const std::string pubkey = updater.at("pubkey").get<std::string>();
  EXPECT_EQ(pubkey, updater_pubkey());
  ASSERT_EQ(pubkey.size(), 152u);
  const std::string file = base64_decode(pubkey);
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_THAT(file, StartsWith(prefix));
  const std::size_t eol = file.find('\n');
  ASSERT_NE(eol, std::string::npos);
  const std::string key_id_text = file.substr(prefix.size(), eol - prefix.size());
  ASSERT_TRUE(file.ends_with("\n"));
  const std::string key_line = file.substr(eol + 1, file.size() - eol - 2);
  const std::string key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // minisign writes the 8-byte id as a little-endian number in upper-case hex.
  std::string id_hex;
  for (int i = 9; i >= 2; --i) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(key[static_cast<std::size_t>(i)]);
    id_hex += kHex[b >> 4];
    id_hex += kHex[b & 15];
  }
  EXPECT_EQ(key_id_text, id_hex);
}

TEST(ApplicationContext, DefaultWindowIconIsTheRoundedBlueSquare) {
  const qv_shell::Icon& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Referred to, not copied.
  EXPECT_EQ(icon.rgba.data(), default_window_icon_rgba().data());

  const auto px = [&](int x, int y) {
    const std::uint8_t* p = &icon.rgba[static_cast<std::size_t>(y * 32 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // Transparent margin and rounded corners.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {2, 2}, {29, 29}, {16, 0}}) {
    EXPECT_EQ(px(x, y)[3], 0) << x << "," << y;
  }
  // Opaque blue inside, lighter at the top than at the bottom.
  const auto top = px(16, 4);
  const auto bottom = px(16, 27);
  for (const auto& p : {top, bottom}) {
    EXPECT_EQ(p[3], 255);
    EXPECT_GT(p[2], p[0]);
    EXPECT_GT(p[2], p[1]);
  }
  EXPECT_GT(top[0] + top[1] + top[2], bottom[0] + bottom[1] + bottom[2]);
  // A white ring around a blue centre.
  const auto ring = px(16, 9);
  EXPECT_EQ(ring, (std::array<int, 4>{255, 255, 255, 255}));
  const auto centre = px(16, 16);
  EXPECT_LT(centre[0], 200);
}

TEST(ApplicationContext, AssetsServeThePageWithTheCompletedPolicy) {
  ASSERT_NE(context().assets, nullptr);
  auto page = context().assets->serve("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_EQ(page->content_type, "text/html");
  const auto table = qv_shell_fixture_assets::embedded_assets();
  ASSERT_EQ(table.global_script_hashes.size(), 1u);
  EXPECT_EQ(page->csp, context().config.security.csp + "; script-src 'self' " +
                           std::string(table.global_script_hashes[0]));
  ASSERT_NE(context().permissions, nullptr);
  EXPECT_EQ(context().permissions->allowed_commands().size(), 99u);
}

// The bundle list names files that exist, with the sizes their names promise.
TEST(BundleIcons, ExistWithTheirSizes) {
  const fs::path dir = fs::path(QV_APP_SOURCE_DIR);
  const auto be32 = [](const std::string& s, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(s[at + 3])};
  };
  const std::pair<const char*, std::uint32_t> pngs[] = {{"icons/32x32.png", 32},
                                                        {"icons/64x64.png", 64},
                                                        {"icons/128x128.png", 128},
                                                        {"icons/128x128@2x.png", 256}};
  for (const auto& [name, size] : pngs) {
    const std::string png = qv_support::testing::read_file(dir / name);
    ASSERT_GE(png.size(), 24u) << name;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
    EXPECT_EQ(png.substr(12, 4), "IHDR") << name;
    EXPECT_EQ(be32(png, 16), size) << name;
    EXPECT_EQ(be32(png, 20), size) << name;
  }
  const std::string icns = qv_support::testing::read_file(dir / "icons/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  const std::string ico = qv_support::testing::read_file(dir / "icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
  EXPECT_GT(ico[4], 0);
}

}  // namespace
}  // namespace quen_lo_app_lib::manifest
