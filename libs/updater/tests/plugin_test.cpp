// The plug-in end to end: a release server on 127.0.0.1, an installed tree in a temporary
// directory, the four commands as the page calls them.
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "qv_shell/updater.hpp"
#include "qv_support/testing/log_capture.hpp"
#include "qv_support/testing/temp_dir.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv_shell::updater;
using namespace qv_updater_test;
using nlohmann::json;

constexpr std::string_view kCurrent = "0.1.1-beta.8";
constexpr std::uint32_t kChannel = 7;

class UpdaterPluginTest : public ::testing::Test {
 protected:
  UpdaterPluginTest() {
    write_file(tree() / "bin/quen-lo-app", "installed app 0.1.1-beta.8", 0755);
    write_file(tree() / "bin/ffmpeg", "installed ffmpeg", 0755);
    write_file(tree() / "bin/ffprobe", "installed ffprobe", 0755);
    write_file(tree() / "share/quen-lo/notes.txt", "old notes");
    fs::create_directory_symlink("bin", tree() / "tools");
    before_ = snapshot(tree());
  }

  fs::path tree() const { return root_.path() / "app"; }

  // The plug-in as the shell registers it, reading its settings from the context.
  void start(const std::function<void(UpdaterOptions&)>& adjust = {},
             std::string_view current = kCurrent) {
    qv_shell::Context context;
    context.config.plugins["updater"] = {{"endpoints", {server_.manifest_url()}},
                                         {"pubkey", public_key_setting(key_.public_key)}};
    context.package.version = *qv_shell::SemVer::parse(current);
    app_ = std::make_unique<FakeApp>(std::move(context));
    UpdaterOptions options;
    options.layout = InstallLayout{tree(), "quen-lo-app"};
    options.allow_loopback_http = true;
    options.connect_timeout = std::chrono::milliseconds(2000);
    options.manifest_timeout = std::chrono::milliseconds(5000);
    // A stalled transfer ends after about a second (curl averages its speed over a few
    // seconds, so the limit sits above what the stalling server sends first).
    options.low_speed_limit = 100;
    options.low_speed_time = std::chrono::seconds(1);
    if (adjust) adjust(options);
    plugin_ = std::make_unique<UpdaterPlugin>(options);
  }

  // Publishes `archive` as version `version`, signed by `signer` as that version.
  void publish(std::string_view version, const std::string& archive,
               const minisign::SecretKey& signer,
               ReleaseServer::Mode mode = ReleaseServer::Mode::kWhole) {
    publish_signed(version, archive, signature_setting(sign(archive, version, signer)), mode);
  }
  static minisign::Signature sign(const std::string& archive, std::string_view signed_version,
                                  const minisign::SecretKey& signer) {
    return sign_with_comment(
        archive, release_trusted_comment(1700000000, "release.tar.gz", signed_version), signer);
  }
  static minisign::Signature sign_with_comment(const std::string& archive,
                                               std::string trusted_comment,
                                               const minisign::SecretKey& signer) {
    return minisign::sign(signer, std::as_bytes(std::span(archive)),
                          minisign::Algorithm::kPrehashed, std::move(trusted_comment),
                          "signature from the test key");
  }
  void publish_signed(std::string_view version, const std::string& archive,
                      const std::string& signature,
                      ReleaseServer::Mode mode = ReleaseServer::Mode::kWhole) {
    server_.serve("release.tar.gz", archive, mode);
    server_.set_manifest(manifest_json(version, server_.url("/files/release.tar.gz"), signature));
  }

  CallResult check() { return call(*plugin_, *app_, "check"); }
  CallResult install_with_progress(std::uint32_t rid) {
    return call(*plugin_, *app_, "download_and_install",
                {{"rid", rid}, {"onEvent", "__qv_channel__:" + std::to_string(kChannel)}});
  }
  // Checks, then downloads and installs; the error text of whichever step failed.
  std::string update_error() {
    const CallResult found = check();
    if (!found.ok) return found.error();
    if (found.value().is_null()) return "no update";
    const CallResult done = install_with_progress(found.value()["rid"].get<std::uint32_t>());
    return done.ok ? std::string() : done.error();
  }

  // Nothing but the tree is left beside it: staging directories are gone.
  std::vector<std::string> beside_tree() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_.path())) names.push_back(e.path().filename());
    return names;
  }

  qv_support::testing::TempDir root_{"qv-updater"};
  ReleaseServer server_;
  minisign::KeyPair key_ = minisign::generate_key_pair();
  std::unique_ptr<FakeApp> app_;
  std::unique_ptr<UpdaterPlugin> plugin_;
  std::map<std::string, std::string> before_;
};

TEST_F(UpdaterPluginTest, GoodReleaseIsInstalledWithProgressInOrder) {
  const std::string archive = ArchiveBuilder()
                                  .release("new app 0.2.0")
                                  .symlink("./bin/ffmpeg-current", "ffmpeg")
                                  .hardlink("./bin/quen-lo", "./bin/quen-lo-app")
                                  .build();
  publish("0.2.0", archive, key_.secret_key);
  start();

  const CallResult found = check();
  ASSERT_TRUE(found.ok) << found.error();
  const json handle = found.value();
  EXPECT_EQ(handle.dump(), json::parse(handle.dump()).dump());
  EXPECT_EQ(handle["currentVersion"], kCurrent);
  EXPECT_EQ(handle["version"], "0.2.0");
  EXPECT_EQ(handle["date"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(handle["body"], "Faster uploads.");
  const auto rid = handle["rid"].get<std::uint32_t>();
  EXPECT_TRUE(found.json.starts_with("{\"rid\":" + std::to_string(rid) + ",\"currentVersion\":"));

  const CallResult done = install_with_progress(rid);
  ASSERT_TRUE(done.ok) << done.error();
  EXPECT_EQ(done.json, "null");

  const auto after = snapshot(tree());

  EXPECT_EQ(after.at("bin/quen-lo-app"), "file 493 new app 0.2.0");
  EXPECT_EQ(after.at("bin/quen-lo"), "file 493 new app 0.2.0");
  EXPECT_EQ(after.at("share/quen-lo/notes.txt")
                .substr(after.at("share/quen-lo/notes.txt").find(' ', 5) + 1),
            "new notes");
  EXPECT_EQ(after.at("bin/ffmpeg-current"), "link -> ffmpeg");
  EXPECT_EQ(beside_tree(), std::vector<std::string>{"app"});

  const auto messages = app_->messages(kChannel);
  ASSERT_GE(messages.size(), 3u);
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].index, i);
  EXPECT_EQ(messages.front().message, json::parse(R"({"event":"Started","data":{"contentLength":)" +
                                                  std::to_string(archive.size()) + "}}"));
  EXPECT_EQ(messages.back().message, json::parse(R"({"event":"Finished"})"));
  std::uint64_t total = 0;
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    ASSERT_EQ(messages[i].message["event"], "Progress");
    total += messages[i].message["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, archive.size());
}

TEST_F(UpdaterPluginTest, OnlyANewerVersionIsOffered) {
  start();
  const std::string archive = ArchiveBuilder().release("new app").build();
  struct Case {
    const char* version;
    bool offered;
  };
  // Pre-release identifiers order numerically, and a release follows its pre-releases.
  const Case cases[] = {{"0.1.1-beta.8", false},
                        {"0.1.1-beta.7", false},
                        {"0.1.0", false},
                        {"0.1.1-alpha.9", false},
                        {"0.1.1-beta.8+build.5", false},
                        {"0.1.1-beta.10", true},
                        {"0.1.1-rc.1", true},
                        {"0.1.1", true},
                        {"1.0.0", true}};
  for (const auto& c : cases) {
    publish(c.version, archive, key_.secret_key);
    const CallResult found = check();
    ASSERT_TRUE(found.ok) << c.version << ": " << found.error();
    EXPECT_EQ(!found.value().is_null(), c.offered) << c.version;
  }
  EXPECT_EQ(snapshot(tree()), before_);
}

TEST_F(UpdaterPluginTest, ReleaseWithoutThisPlatformIsAClearError) {
  start();
  server_.set_manifest(manifest_json("0.2.0", server_.url("/files/x"), "c2ln", "darwin-aarch64"));
  const CallResult found = check();
  ASSERT_FALSE(found.ok);
  EXPECT_EQ(found.error(), "the release has no build for this platform (linux-x86_64)");

  // Not newer is answered before the platform is looked at.
  server_.set_manifest(manifest_json("0.1.0", server_.url("/files/x"), "c2ln", "darwin-aarch64"));
  EXPECT_EQ(check().json, "null");
}

TEST_F(UpdaterPluginTest, ManifestFailuresAreClearErrors) {
  start([](UpdaterOptions& o) { o.max_manifest_bytes = 4096; });
  struct Case {
    std::string manifest;
    std::string error;
  };
  const Case cases[] = {
      {"", "the update server answered HTTP 404 Not Found"},
      {"{\"version\":", "invalid release manifest: "},
      {"{\"version\":\"0.2.0\",\"notes\":\"" + std::string(5000, 'x') + "\",\"platforms\":{}}",
       "the release manifest is larger than the limit of 4096 bytes"},
  };
  for (const auto& c : cases) {
    server_.set_manifest(c.manifest);
    const CallResult found = check();
    ASSERT_FALSE(found.ok);
    EXPECT_TRUE(found.error().starts_with(c.error)) << found.error();
  }
}

// Every release but a good one is refused with a clear error and leaves the installed tree
// exactly as it was, with nothing left beside it or written outside it.
TEST_F(UpdaterPluginTest, RefusedReleasesLeaveTheTreeUntouched) {
  const auto other = minisign::generate_key_pair();
  const std::string good = ArchiveBuilder().release("new app").build();
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string error;
  };
  const Case cases[] = {
      {"bad signature",
       [&] {
         std::string tampered = good;
         tampered[tampered.size() / 2] ^= 0x20;
         publish_signed("0.2.0", tampered, signature_setting(sign(good, "0.2.0", key_.secret_key)));
       },
       "signature verification failed: the file does not match its signature"},
      {"signature by another key", [&] { publish("0.2.0", good, other.secret_key); },
       "signature verification failed: the signature was made with another key"},
      {"unreadable signature", [&] { publish_signed("0.2.0", good, "c2ln"); },
       "signature verification failed: a signature file has four lines"},
      {"truncated download",
       [&] { publish("0.2.0", good, key_.secret_key, ReleaseServer::Mode::kTruncated); },
       "the download ended early: received "},
      {"stalled server",
       [&] { publish("0.2.0", good, key_.secret_key, ReleaseServer::Mode::kStall); },
       "update request failed: "},
      {"missing archive",
       [&] {
         publish("0.2.0", good, key_.secret_key);
         server_.set_manifest(
             manifest_json("0.2.0", server_.url("/files/gone.tar.gz"),
                           signature_setting(sign(good, "0.2.0", key_.secret_key))));
       },
       "the update server answered HTTP 404 Not Found"},
      {"parent directory entry",
       [&] {
         publish("0.2.0", ArchiveBuilder().release("x").file("../evil", "x").build(),
                 key_.secret_key);
       },
       "invalid update archive: path ../evil leaves the tree"},
      {"nested parent directory entry",
       [&] {
         publish("0.2.0", ArchiveBuilder().release("x").file("./bin/../../evil", "x").build(),
                 key_.secret_key);
       },
       "invalid update archive: path ./bin/../../evil leaves the tree"},
      {"absolute entry",
       [&] {
         const std::string target = (root_.path() / "evil").string();
         publish("0.2.0", ArchiveBuilder().release("x").file(target, "x").build(), key_.secret_key);
       },
       "invalid update archive: absolute path /"},
      {"symlink out of the tree",
       [&] {
         publish("0.2.0", ArchiveBuilder().release("x").symlink("./bin/out", "../../evil").build(),
                 key_.secret_key);
       },
       "invalid update archive: symbolic link bin/out points out of the tree (../../evil)"},
      {"absolute symlink",
       [&] {
         publish("0.2.0", ArchiveBuilder().release("x").symlink("./etc", "/etc").build(),
                 key_.secret_key);
       },
       "invalid update archive: symbolic link etc points out of the tree (/etc)"},
      // A link is judged by where it resolves given the links before (and after) it.
      {"link through a link to the tree's parent",
       [&] {
         publish("0.2.0",
                 ArchiveBuilder()
                     .release("x")
                     .symlink("./share/b", "..")
                     .symlink("./share/a", "b/../..")
                     .build(),
                 key_.secret_key);
       },
       "invalid update archive: symbolic link share/a points through another link (b/../..)"},
      {"link through a link to the tree itself",
       [&] {
         publish("0.2.0",
                 ArchiveBuilder().release("x").symlink("./d", ".").symlink("./e", "d/..").build(),
                 key_.secret_key);
       },
       "invalid update archive: symbolic link e points through another link (d/..)"},
      {"link that a later link redirects",
       [&] {
         publish("0.2.0",
                 ArchiveBuilder()
                     .release("x")
                     .symlink("./p/q/a", "x/../..")
                     .symlink("./p/q/x", "..")
                     .build(),
                 key_.secret_key);
       },
       "invalid update archive: symbolic link p/q/x is passed through by another link (..)"},
      // libarchive writes "share/." as "share", one level above where its text is read from.
      {"link named with a trailing dot",
       [&] {
         publish("0.2.0",
                 ArchiveBuilder()
                     .file("./bin/quen-lo-app", "x", 0755)
                     .symlink("./share/.", "..")
                     .symlink("./tools", "bin")
                     .build(),
                 key_.secret_key);
       },
       "invalid update archive: symbolic link share points out of the tree (..)"},
      {"write through a symlink",
       [&] {
         publish(
             "0.2.0",
             ArchiveBuilder().release("x").symlink("./lib", "bin").file("./lib/evil", "x").build(),
             key_.secret_key);
       },
       "invalid update archive: lib/evil: "},
      {"hard link out of the tree",
       [&] {
         publish("0.2.0",
                 ArchiveBuilder().release("x").hardlink("./bin/passwd", "/etc/passwd").build(),
                 key_.secret_key);
       },
       "invalid update archive: absolute hard link target /etc/passwd"},
      {"hard link to a file not in the archive",
       [&] {
         publish("0.2.0",
                 ArchiveBuilder().release("x").hardlink("./bin/sh", "bin/../bin/x").build(),
                 key_.secret_key);
       },
       "invalid update archive: hard link target bin/../bin/x leaves the tree"},
      {"fifo",
       [&] {
         publish("0.2.0", ArchiveBuilder().release("x").special("./bin/pipe", AE_IFIFO).build(),
                 key_.secret_key);
       },
       "invalid update archive: bin/pipe is not a file, directory or link"},
      {"device",
       [&] {
         publish("0.2.0", ArchiveBuilder().release("x").special("./dev-null", AE_IFCHR).build(),
                 key_.secret_key);
       },
       "invalid update archive: dev-null is not a file, directory or link"},
      {"no executable",
       [&] {
         publish("0.2.0",
                 ArchiveBuilder()
                     .file("./bin/ffmpeg", "x", 0755)
                     .file("./share/quen-lo/notes.txt", "n")
                     .symlink("./tools", "bin")
                     .build(),
                 key_.secret_key);
       },
       "invalid update archive: it does not hold the executable bin/quen-lo-app"},
      {"release lacking part of the installed tree",
       [&] {
         publish("0.2.0",
                 ArchiveBuilder()
                     .dir("./bin")
                     .file("./bin/quen-lo-app", "x", 0755)
                     .symlink("./tools", "bin")
                     .build(),
                 key_.secret_key);
       },
       "invalid update archive: it does not hold share, which the installed tree has"},
      {"archive cut short after some entries",
       [&] {
         std::string big(64 * 1024, '\0');
         randombytes_buf(big.data(), big.size());
         const std::string whole = ArchiveBuilder().release("x").file("./share/big", big).build();
         publish("0.2.0", whole.substr(0, whole.size() - 4096), key_.secret_key);
       },
       "invalid update archive: "},
      {"not a gzip tar", [&] { publish("0.2.0", "PK\x03\x04 not a tar", key_.secret_key); },
       "invalid update archive: "},
  };
  start();
  for (const auto& c : cases) {
    c.publish();
    const std::string error = update_error();
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    EXPECT_EQ(snapshot(tree()), before_) << c.name;
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"app"}) << c.name;
  }
}

TEST_F(UpdaterPluginTest, ArchiveOverTheSizeLimitIsRefused) {
  start([](UpdaterOptions& o) { o.max_archive_bytes = 64 * 1024; });
  std::string big(200 * 1024, '\0');
  randombytes_buf(big.data(), big.size());  // does not compress below the limit
  publish("0.2.0", ArchiveBuilder().release(big).build(), key_.secret_key);
  EXPECT_EQ(update_error(), "the update archive is larger than the limit of 65536 bytes");
  EXPECT_EQ(snapshot(tree()), before_);
}

// A small download must not expand without bound beside the tree: the caps on bytes and entries
// are checked before anything is written, the tree is left as it was.
TEST_F(UpdaterPluginTest, ArchivesBeyondTheExpansionLimitsAreRefused) {
  const auto many_files = [](int count) {
    ArchiveBuilder b;
    b.release("new app");
    for (int i = 0; i < count; ++i) b.file(fmt::format("./share/many/{}", i), "x");
    return b.build();
  };
  struct Case {
    const char* name;
    ArchiveLimits limits;
    std::string archive;
    std::string error;  // empty: installed
  };
  const Case cases[] = {
      // The default caps, cheaply: a sparse entry just over 2 GiB is a tar of a few hundred bytes.
      {"sparse entry over the default byte cap",
       {},
       ArchiveBuilder()
           .release("new app")
           .sparse("./share/huge", (std::int64_t{2} << 30) + 1, "end")
           .build(),
       "invalid update archive: it expands to more than the limit of 2147483648 bytes"},
      {"zeros over the byte cap",
       {.max_expanded_bytes = 64 * 1024},
       ArchiveBuilder()
           .release("new app")
           .file("./share/zeros", std::string(200 * 1024, '\0'))
           .build(),
       "invalid update archive: it expands to more than the limit of 65536 bytes"},
      {"sparse entry over the byte cap",
       {.max_expanded_bytes = 64 * 1024},
       ArchiveBuilder().release("new app").sparse("./share/holes", 64 * 1024, "end").build(),
       "invalid update archive: it expands to more than the limit of 65536 bytes"},
      {"entries over the count cap",
       {.max_entries = 40},
       many_files(40),
       "invalid update archive: it holds more than the limit of 40 entries"},
      {"entries at the count cap", {.max_entries = 40}, many_files(34), ""},
  };
  for (const auto& c : cases) {
    start([&](UpdaterOptions& o) { o.archive_limits = c.limits; });
    publish("0.2.0", c.archive, key_.secret_key);
    EXPECT_LT(c.archive.size(), 8u * 1024) << c.name;
    EXPECT_EQ(update_error(), c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(snapshot(tree()), before_) << c.name;
    }
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"app"}) << c.name;
  }
}

// latest.json is not signed: whoever answers for the endpoint chooses what it offers. Only the
// version the signature names may be installed, so an old release cannot come back as new.
TEST_F(UpdaterPluginTest, ReleaseIsOfferedOnlyAsTheVersionItsSignatureNames) {
  start();
  const std::string archive = ArchiveBuilder().release("release 1.0.0").build();
  const auto comment_edited = [&] {
    auto sig = sign(archive, "1.0.0", key_.secret_key);
    sig.trusted_comment = release_trusted_comment(1700000000, "release.tar.gz", "9.9.9");
    return sig;
  };
  struct Case {
    const char* name;
    minisign::Signature signature;
    std::string error;
  };
  const Case cases[] = {
      {"signed for 1.0.0, offered as 9.9.9", sign(archive, "1.0.0", key_.secret_key),
       "update refused: the release is signed as version 1.0.0, not 9.9.9"},
      {"version edited in the trusted comment", comment_edited(),
       "signature verification failed: the trusted comment does not match its signature"},
      {"signed before versions were signed",
       sign_with_comment(archive, "timestamp:1700000000\tfile:release.tar.gz", key_.secret_key),
       "update refused: the signature names no version"},
      {"two versions signed",
       sign_with_comment(archive, "version:9.9.9\tfile:release.tar.gz\tversion:1.0.0",
                         key_.secret_key),
       "update refused: the signature names more than one version"},
      // Equal precedence is not the same release.
      {"other build metadata", sign(archive, "9.9.9+build.1", key_.secret_key),
       "update refused: the release is signed as version 9.9.9+build.1, not 9.9.9"},
  };
  for (const auto& c : cases) {
    qv_support::testing::LogCapture log;
    publish_signed("9.9.9", archive, signature_setting(c.signature));
    EXPECT_EQ(update_error(), c.error) << c.name;
    EXPECT_EQ(log.lines_with("update refused offered=9.9.9").size(), 1u) << c.name << log.text();
    EXPECT_EQ(snapshot(tree()), before_) << c.name;
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"app"}) << c.name;
  }
  EXPECT_TRUE(app_->messages(kChannel).empty());
}

TEST_F(UpdaterPluginTest, AnOlderReleaseOfferedAsNewerIsRefusedAndTheHonestOneInstalls) {
  start({}, "2.0.0");
  const std::string old_release = ArchiveBuilder().release("release 1.0.0").build();
  publish_signed("3.0.0", old_release,
                 signature_setting(sign(old_release, "1.0.0", key_.secret_key)));
  EXPECT_EQ(update_error(), "update refused: the release is signed as version 1.0.0, not 3.0.0");
  EXPECT_EQ(snapshot(tree()), before_);

  // Offered as what it is, it is simply not an update.
  publish("1.0.0", old_release, key_.secret_key);
  EXPECT_EQ(update_error(), "no update");
  EXPECT_EQ(snapshot(tree()), before_);

  publish("3.0.0", ArchiveBuilder().release("release 3.0.0").build(), key_.secret_key);
  EXPECT_EQ(update_error(), "");
  EXPECT_EQ(snapshot(tree()).at("bin/quen-lo-app"), "file 493 release 3.0.0");
}

TEST_F(UpdaterPluginTest, DownloadKeepsTheVerifiedArchiveUntilInstall) {
  publish("0.2.0", ArchiveBuilder().release("new app").build(), key_.secret_key);
  start();
  const auto rid = check().value()["rid"].get<std::uint32_t>();

  EXPECT_EQ(call(*plugin_, *app_, "install", {{"rid", rid}}).error(),
            "the update has not been downloaded");
  const CallResult downloaded = call(*plugin_, *app_, "download", {{"rid", rid}});
  ASSERT_TRUE(downloaded.ok) << downloaded.error();
  EXPECT_EQ(snapshot(tree()), before_);

  // Gone from the server: the install uses what the download kept.
  server_.serve("release.tar.gz", "", ReleaseServer::Mode::kWhole);
  const CallResult installed = call(*plugin_, *app_, "install", {{"rid", rid}});
  ASSERT_TRUE(installed.ok) << installed.error();
  EXPECT_EQ(snapshot(tree()).at("bin/quen-lo-app"), "file 493 new app");
  EXPECT_EQ(call(*plugin_, *app_, "install", {{"rid", rid}}).error(),
            "the update has not been downloaded");
}

TEST_F(UpdaterPluginTest, BadArgumentsAndSettingsAreRefused) {
  start();
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"download_and_install", json::object(),
       "invalid arguments: `rid` must be the resource id of an update"},
      {"install", {{"rid", "1"}}, "invalid arguments: `rid` must be the resource id of an update"},
      {"install", {{"rid", -1}}, "invalid arguments: `rid` must be the resource id of an update"},
      {"download", {{"rid", 99}}, "invalid arguments: no update has resource id 99"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(*plugin_, *app_, c.command, c.args).error(), c.error);

  publish("0.2.0", ArchiveBuilder().release("x").build(), key_.secret_key);
  const auto rid = check().value()["rid"].get<std::uint32_t>();
  EXPECT_EQ(call(*plugin_, *app_, "download", {{"rid", rid}, {"onEvent", "progress"}}).error(),
            "invalid arguments: invalid channel argument");

  qv_shell::Invocation unknown{"plugin:updater|uninstall",
                               json::object(),
                               "main",
                               "main",
                               qv_shell::Origin::local(),
                               qv_shell::Reply([](bool, std::string) {})};
  EXPECT_FALSE(plugin_->handle("uninstall", unknown, *app_));
}

// Run from a build tree, the plug-in says once, plainly, that updates are off, and an install
// answers the same.
TEST(UpdaterPluginLayout, FromABuildTreeUpdatesAreOff) {
  qv_support::testing::LogCapture log;
  UpdaterPlugin plugin(UpdaterOptions{});
  const auto lines = log.lines_with("qv_shell::updater");
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_NE(lines[0].find(
                "info qv_shell::updater: updates are off: the application runs from a build tree, "
                "not an installed one executable=/"),
            std::string::npos)
      << lines[0];
  const auto layout = locate_running_install();
  ASSERT_FALSE(layout);
  EXPECT_TRUE(layout.error().to_string().starts_with(
      "updates are off: the application runs from a build tree, not an installed one ("))
      << layout.error().to_string();
}

TEST(UpdaterPluginSettings, EveryCommandFailsWithTheSettingsError) {
  struct Case {
    nlohmann::ordered_json plugins;
    std::string error;
  };
  const auto key = public_key_setting(minisign::generate_key_pair().public_key);
  const Case cases[] = {
      {nlohmann::ordered_json::object(),
       "invalid updater settings: the \"updater\" settings are missing"},
      {{{"updater",
         {{"endpoints", {"http://releases.example/updates/latest.json"}}, {"pubkey", key}}}},
       "the update endpoint must use https"},
  };
  for (const auto& c : cases) {
    qv_shell::Context context;
    context.config.plugins = c.plugins;
    FakeApp app(std::move(context));
    UpdaterOptions options;
    options.layout = InstallLayout{"/nonexistent", "quen-lo-app"};
    UpdaterPlugin plugin(options);
    EXPECT_EQ(call(plugin, app, "check").error(), c.error);
  }
}

}  // namespace
