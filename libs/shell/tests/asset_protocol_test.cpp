#include "qv_shell/asset_protocol.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qv_support/testing/temp_dir.hpp"

namespace qv_shell {
namespace {

namespace fs = std::filesystem;

// As the page builds an asset:// address: "/" + the whole path with every "/" encoded.
std::string encoded(const fs::path& p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (const char ch : p.string()) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void touch(const fs::path& p, std::string_view content = "x") {
  std::ofstream(p, std::ios::binary) << content;
}

// $APPDATA with the database beside the sessions directory, as the application lays it out.
class AssetProtocol : public testing::Test {
 protected:
  void SetUp() override {
    app_ = fs::canonical(tmp_.path()) / "com.olvarn.quenlo";
    sessions_ = app_ / "sessions";
    fs::create_directories(sessions_ / "s1");
    fs::create_directories(app_ / "sessions-other");
    touch(app_ / "quen-lo.db", "SQLite format 3");
    touch(sessions_ / "s1" / "video.mp4");
    touch(sessions_ / "s1" / "a b%.jsonl");
    touch(app_ / "sessions-other" / "x.mp4");
    touch(tmp_.path() / "outside.txt");
    fs::create_symlink("../../quen-lo.db", sessions_ / "s1" / "db-link");
    fs::create_symlink(app_, sessions_ / "s1" / "up-link");
    fs::create_symlink("video.mp4", sessions_ / "s1" / "video-link");
    fs::create_symlink("/dev/null", sessions_ / "s1" / "null-link");
    ASSERT_EQ(::mkfifo((sessions_ / "s1" / "pipe").c_str(), 0600), 0);
  }

  qv_support::testing::TempDir tmp_{"qv-asset-protocol"};
  fs::path app_;
  fs::path sessions_;
};

TEST_F(AssetProtocol, ServesRegularFilesBelowTheScope) {
  const fs::path video = sessions_ / "s1" / "video.mp4";
  for (const std::string& request :
       {encoded(video), video.string(), encoded(sessions_ / "s1" / "." / "video.mp4"),
        encoded(sessions_ / "s1" / "video-link")}) {
    auto resolved = resolve_asset_path(request, sessions_);
    ASSERT_TRUE(resolved.has_value()) << request << ": " << asset_path_error_text(resolved.error());
    EXPECT_EQ(*resolved, video) << request;
  }
  auto odd = resolve_asset_path(encoded(sessions_ / "s1" / "a b%.jsonl"), sessions_);
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(*odd, sessions_ / "s1" / "a b%.jsonl");
  // A scope root given through a link still holds the same files.
  fs::create_symlink(sessions_, tmp_.path() / "sessions-alias");
  EXPECT_EQ(resolve_asset_path(encoded(video), tmp_.path() / "sessions-alias"), video);
}

TEST_F(AssetProtocol, RefusesEverythingElse) {
  struct Case {
    std::string name;
    std::string request;
    AssetPathError error;
  };
  const fs::path s1 = sessions_ / "s1";
  const Case cases[] = {
      {"dot-dot to the database", encoded(s1) + "%2F..%2F..%2Fquen-lo.db",
       AssetPathError::kMalformed},
      {"dot-dot that stays inside", encoded(s1) + "%2F..%2Fs1%2Fvideo.mp4",
       AssetPathError::kMalformed},
      {"dot-dot unencoded", s1.string() + "/../../quen-lo.db", AssetPathError::kMalformed},
      {"the database", encoded(app_ / "quen-lo.db"), AssetPathError::kOutsideScope},
      {"link to the database", encoded(s1 / "db-link"), AssetPathError::kOutsideScope},
      {"through a link out of the scope", encoded(s1 / "up-link" / "quen-lo.db"),
       AssetPathError::kOutsideScope},
      {"link to a device", encoded(s1 / "null-link"), AssetPathError::kOutsideScope},
      {"a device", encoded("/dev/null"), AssetPathError::kOutsideScope},
      {"a named pipe in the scope", encoded(s1 / "pipe"), AssetPathError::kNotRegularFile},
      {"a directory in the scope", encoded(s1), AssetPathError::kNotRegularFile},
      {"the scope itself", encoded(sessions_), AssetPathError::kOutsideScope},
      {"a file outside", encoded(tmp_.path() / "outside.txt"), AssetPathError::kOutsideScope},
      {"a sibling sharing the prefix", encoded(app_ / "sessions-other" / "x.mp4"),
       AssetPathError::kOutsideScope},
      {"a missing file", encoded(s1 / "nope.mp4"), AssetPathError::kNotFound},
      {"a relative path", "relative%2Fvideo.mp4", AssetPathError::kMalformed},
      {"an empty path", "", AssetPathError::kMalformed},
      {"a NUL byte", encoded(s1 / "video.mp4") + "%00.txt", AssetPathError::kMalformed},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_asset_path(c.request, sessions_);
    ASSERT_FALSE(resolved.has_value()) << c.name << " served " << *resolved;
    EXPECT_EQ(resolved.error(), c.error)
        << c.name << ": " << asset_path_error_text(resolved.error());
  }
  // Before the first recording the scope's directory does not exist: nothing is served.
  EXPECT_EQ(resolve_asset_path(encoded(s1 / "video.mp4"), app_ / "missing").error(),
            AssetPathError::kNotFound);
}

TEST(AssetScopeRoot, ReplacesTheAppDataVariable) {
  const fs::path app = "/home/u/.local/share/com.olvarn.quenlo";
  EXPECT_EQ(asset_scope_root("$APPDATA/sessions/**", app), app / "sessions");
  EXPECT_EQ(asset_scope_root("$APPDATA/a/b/**", app), app / "a" / "b");
  EXPECT_EQ(asset_scope_root("$APPDATA/**", app), app);
  for (const char* bad : {"/etc/**", "$APPDATA/sessions", "$APPDATA/../etc/**", "$APPDATA/s*/**",
                          "$APPDATAsessions/**", "$APPDATA/$HOME/**", ""}) {
    auto root = asset_scope_root(bad, app);
    EXPECT_FALSE(root.has_value()) << bad << " gave " << *root;
  }
}

}  // namespace
}  // namespace qv_shell
