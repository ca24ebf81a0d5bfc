#include "qv_shell/assets.hpp"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "qv_shell_fixture_assets/embedded_assets.hpp"
#include "qv_shell_inline_assets/embedded_assets.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace qv_shell {
namespace {

using qv_support::testing::read_file;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; media-src 'self' asset: http://asset.localhost";
const fs::path kFixture = QV_ASSET_FIXTURE_DIR;
const fs::path kInline = QV_INLINE_FIXTURE_DIR;
constexpr std::string_view kScript = "/assets/index-Fx7Ab3Qz.js";
constexpr std::string_view kStyle = "/assets/index-Bq9Xk2Lm.css";

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string sha256_hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(EmbeddedAssets, TableHoldsEveryFixtureFileSortedAndCompressed) {
  const AssetTable table = qv_shell_fixture_assets::embedded_assets();
  std::vector<std::string> paths;
  for (const EmbeddedAsset& a : table.assets) paths.emplace_back(a.path);
  EXPECT_THAT(paths, ElementsAre(std::string(kStyle), std::string(kScript), "/index.html"));

  const Assets assets(table, std::string(kPolicy));
  for (const EmbeddedAsset& a : table.assets) {
    const std::string on_disk = read_file(kFixture / fs::path(a.path).relative_path());
    EXPECT_EQ(a.size, on_disk.size()) << a.path;
    auto bytes = assets.get(a.path);
    ASSERT_TRUE(bytes.has_value()) << a.path;
    EXPECT_EQ(text(*bytes), on_disk) << a.path;
  }
  // Text compresses; the table stores the streams, not the files.
  const EmbeddedAsset& script = table.assets[1];
  EXPECT_LT(script.compressed.size(), script.size);
}

TEST(EmbeddedAssets, PolicyHashesCoverScriptFilesAndInlineScripts) {
  const AssetTable fixture = qv_shell_fixture_assets::embedded_assets();
  ASSERT_EQ(fixture.global_script_hashes.size(), 1u);
  const std::string script_hash =
      sha256_hash_source(read_file(kFixture / "assets/index-Fx7Ab3Qz.js"));
  EXPECT_EQ(fixture.global_script_hashes[0], script_hash);
  EXPECT_EQ(script_hash.size(), 53u);
  ASSERT_EQ(fixture.pages.size(), 1u);
  EXPECT_EQ(fixture.pages[0].page, "/index.html");
  EXPECT_TRUE(fixture.pages[0].script_hashes.empty());

  // The inline fixture's page has two inline scripts (one in upper case) beside a module
  // script with src; its second page has none.
  const AssetTable inline_table = qv_shell_inline_assets::embedded_assets();
  ASSERT_EQ(inline_table.pages.size(), 2u);
  EXPECT_EQ(inline_table.pages[0].page, "/docs/index.html");
  EXPECT_TRUE(inline_table.pages[0].script_hashes.empty());
  EXPECT_EQ(inline_table.pages[1].page, "/index.html");
  EXPECT_THAT(inline_table.pages[1].script_hashes,
              ElementsAre(sha256_hash_source("window.boot = 1;"),
                          sha256_hash_source("\n      window.late = 2;\n    ")));
  EXPECT_THAT(inline_table.global_script_hashes,
              ElementsAre(sha256_hash_source(read_file(kInline / "app.js"))));

  const Assets assets(inline_table, std::string(kPolicy));
  EXPECT_THAT(
      assets.script_hashes("/index.html"),
      ElementsAre(inline_table.global_script_hashes[0], inline_table.pages[1].script_hashes[0],
                  inline_table.pages[1].script_hashes[1]));
}

TEST(Assets, RequestPathsResolveWithTheFallbacks) {
  const Assets fixture(qv_shell_fixture_assets::embedded_assets(), std::string(kPolicy));
  const Assets nested(qv_shell_inline_assets::embedded_assets(), std::string(kPolicy));
  struct Case {
    const Assets* assets;
    const char* request;
    std::string_view served;
  };
  const Case cases[] = {
      {&fixture, "/", "/index.html"},
      {&fixture, "", "/index.html"},
      {&fixture, "/index.html", "/index.html"},
      {&fixture, "/index", "/index.html"},
      {&fixture, "/index.html/", "/index.html"},
      {&fixture, "/assets/", "/index.html"},
      {&fixture, "/sessions/123/review", "/index.html"},
      {&fixture, "index.html", "/index.html"},
      {&fixture, "/assets/index-Fx7Ab3Qz.js", kScript},
      {&fixture, "/assets/index-Fx7Ab3Qz.js/", kScript},
      {&fixture, "/assets%2Findex-Bq9Xk2Lm.css", kStyle},
      {&fixture, "/assets%2findex-Bq9Xk2Lm.css", kStyle},
      {&fixture, "/%61ssets/index-Bq9Xk2Lm.css", kStyle},
      {&fixture, "/assets/INDEX-Bq9Xk2Lm.css", "/index.html"},
      {&nested, "/docs", "/docs/index.html"},
      {&nested, "/docs/", "/docs/index.html"},
      {&nested, "/notes/a%20b.txt", "/notes/a b.txt"},
      {&nested, "/notes/a b.txt", "/notes/a b.txt"},
      {&nested, "/app", "/index.html"},
  };
  for (const Case& c : cases) {
    auto served = c.assets->serve(c.request);
    ASSERT_TRUE(served.has_value()) << '"' << c.request << '"';
    EXPECT_EQ(served->path, c.served) << '"' << c.request << '"';
  }
}

TEST(Assets, ContentTypeAndPolicyHeader) {
  const AssetTable table = qv_shell_fixture_assets::embedded_assets();
  const Assets assets(table, std::string(kPolicy));

  auto page = assets.serve("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_THAT(text(page->bytes), HasSubstr("<div id=\"root\"></div>"));
  ASSERT_TRUE(page->csp.has_value());
  EXPECT_EQ(*page->csp, std::string(kPolicy) + "; script-src 'self' " +
                            std::string(table.global_script_hashes[0]));

  auto script = assets.serve(kScript);
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->csp.has_value());

  auto style = assets.serve(kStyle);
  ASSERT_TRUE(style.has_value());
  EXPECT_EQ(style->content_type, "text/css");
  EXPECT_FALSE(style->csp.has_value());

  // Without a manifest policy no page gets a header.
  const Assets no_policy(table, std::nullopt);
  EXPECT_FALSE(no_policy.serve("/")->csp.has_value());
}

TEST(ContentType, ByContentWhereKnownElseByExtension) {
  using Bytes = std::vector<std::uint8_t>;
  const auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    const char* path;
    Bytes content;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", bytes("<!doctype html>"), "text/html"},
      {"/a/x.js", bytes("export {}"), "text/javascript"},
      {"/a/x.mjs", bytes("export {}"), "text/javascript"},
      {"/a/x.css", bytes("body{}"), "text/css"},
      {"/a/f.woff2", bytes("wOF2\x00\x01"), "application/font-woff"},
      {"/a/f.woff", bytes("wOFF\x00\x01"), "application/font-woff"},
      // The content decides when it is a known format, whatever the name says.
      {"/a/f.bin", bytes("wOF2rest"), "application/font-woff"},
      {"/a/i.dat", bytes("\x89PNG\r\n\x1a\n...."), "image/png"},
      {"/a/x.SVG", bytes("<svg/>"), "image/svg+xml"},
      {"/a/x.json", bytes("{}"), "application/json"},
      {"/a/noext", bytes("plain"), "application/octet-stream"},
      {"/a.d/noext", bytes("plain"), "application/octet-stream"},
      {"/a/empty.css", {}, "text/css"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_of(c.path, c.content), c.type) << c.path;
}

TEST(CompletePolicy, ExtendsOrCreatesScriptSrc) {
  const std::array<std::string_view, 2> hashes = {"'sha256-A'", "'sha256-B'"};
  struct Case {
    const char* policy;
    const char* completed;
  };
  const Case cases[] = {
      {"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'"},
      {"default-src 'self'; script-src https://cdn.example",
       "default-src 'self'; script-src https://cdn.example 'self' 'sha256-A' 'sha256-B'"},
      {"script-src 'self' 'sha256-B'; img-src data:",
       "script-src 'self' 'sha256-B' 'sha256-A'; img-src data:"},
      {" default-src 'self' ;; Script-Src  https://x.example ",
       "default-src 'self'; Script-Src  https://x.example 'self' 'sha256-A' 'sha256-B'"},
      {"", "script-src 'self' 'sha256-A' 'sha256-B'"},
      // A source that only contains 'self' as part of it is not 'self'.
      {"script-src 'self'x", "script-src 'self'x 'self' 'sha256-A' 'sha256-B'"},
  };
  for (const Case& c : cases) EXPECT_EQ(complete_policy(c.policy, hashes), c.completed) << c.policy;
  EXPECT_EQ(complete_policy("default-src 'self'", {}), "default-src 'self'; script-src 'self'");
}

// Tables built here, to show the rules the build's tables never exercise.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(Assets, BrokenStreamCountsAsMissing) {
  const auto page = brotli("<p>page</p>");
  const auto good = brotli("good");
  auto truncated = brotli("this stream is cut short on purpose, long enough to cut");
  truncated.resize(truncated.size() / 2);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
  const auto trailing = [&] {
    auto s = brotli("tail");
    s.push_back(0x00);
    return s;
  }();
  const std::array<EmbeddedAsset, 6> entries = {{
      {"/garbage.txt", garbage, 4},
      {"/good.txt", good, 4},
      {"/index.html", page, 11},
      {"/trailing.txt", trailing, 4},
      {"/truncated.txt", truncated, 56},
      {"/wrong-size.txt", good, 3},
  }};
  const Assets assets(AssetTable{entries, {}, {}}, std::nullopt);

  EXPECT_EQ(text(*assets.get("/good.txt")), "good");
  for (const char* broken :
       {"/garbage.txt", "/truncated.txt", "/trailing.txt", "/wrong-size.txt"}) {
    EXPECT_FALSE(assets.get(broken).has_value()) << broken;
    // serve() goes on to the next fallback: the page.
    auto served = assets.serve(broken);
    ASSERT_TRUE(served.has_value()) << broken;
    EXPECT_EQ(served->path, "/index.html") << broken;
  }

  // Without a page to fall back to, a miss is a miss.
  const std::array<EmbeddedAsset, 1> only = {{{"/good.txt", good, 4}}};
  const Assets no_page(AssetTable{only, {}, {}}, std::nullopt);
  EXPECT_FALSE(no_page.serve("/missing").has_value());
  EXPECT_FALSE(no_page.serve("/").has_value());
  EXPECT_FALSE(Assets().serve("/").has_value());
}

TEST(Assets, InvalidUtf8DecodesToReplacementCharacters) {
  const auto body = brotli("x");
  const auto page = brotli("p");
  // "/\xEF\xBF\xBD\xEF\xBF\xBD.txt": two U+FFFD, one per invalid byte.
  const std::array<EmbeddedAsset, 2> entries = {{
      {"/index.html", page, 1},
      {"/\xEF\xBF\xBD\xEF\xBF\xBD.txt", body, 1},
  }};
  const Assets assets(AssetTable{entries, {}, {}}, std::nullopt);
  for (const char* request : {"/%FF%FE.txt", "/%FF%C3.txt", "/\xFF\xFE.txt"}) {
    auto served = assets.serve(request);
    ASSERT_TRUE(served.has_value()) << request;
    EXPECT_EQ(served->path, "/\xEF\xBF\xBD\xEF\xBF\xBD.txt") << request;
  }
  // A lone "%" or a bad escape stays literal.
  EXPECT_EQ(assets.serve("/%zz.txt")->path, "/index.html");
}

}  // namespace
}  // namespace qv_shell
