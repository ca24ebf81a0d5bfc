// Where things are: the application data directory, the files the asset protocol may serve,
// and the executable a restart runs again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app_dirs.hpp"
#include "asset_request.hpp"
#include "launch.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace qv_shell::detail {
namespace {

TEST(AppDataDirTest, XdgDataHomeThenHomeJoinedWithTheIdentifier) {
  using O = std::optional<std::string>;
  struct Case {
    O xdg;
    O home;
    std::string_view identifier;
    std::optional<std::string> dir;
  };
  const Case cases[] = {
      {"/data", "/home/u", "com.olvarn.quenlo", "/data/com.olvarn.quenlo"},
      {std::nullopt, "/home/u", "com.olvarn.quenlo", "/home/u/.local/share/com.olvarn.quenlo"},
      {"", "/home/u", "com.olvarn.quenlo", "/home/u/.local/share/com.olvarn.quenlo"},
      {"relative/dir", "/home/u", "com.olvarn.quenlo", "/home/u/.local/share/com.olvarn.quenlo"},
      {std::nullopt, std::nullopt, "com.olvarn.quenlo", std::nullopt},
      {std::nullopt, "relative", "com.olvarn.quenlo", std::nullopt},
      {"/data", "/home/u", "../escape", std::nullopt},
      {"/data", "/home/u", "a/b", std::nullopt},
      {"/data", "/home/u", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto dir = app_data_dir_from(c.xdg, c.home, c.identifier);
    ASSERT_EQ(dir.has_value(), c.dir.has_value()) << c.xdg.value_or("-") << " " << c.identifier;
    if (dir) {
      EXPECT_EQ(dir->string(), *c.dir);
    }
  }
}

class AssetScopeTest : public ::testing::Test {
 protected:
  AssetScopeTest() {
    std::filesystem::create_directories(data / "sessions" / "s1");
    write(data / "sessions" / "s1" / "video.mp4");
    write(data / "sessions" / "s1" / "a b%.jsonl");
    write(data / "quen-lo.db");
    std::filesystem::create_directories(data / "sessions-old");
    write(data / "sessions-old" / "x.mp4");
    std::filesystem::create_symlink(data / "quen-lo.db", data / "sessions" / "s1" / "db-link");
    security.asset_scope = {"$APPDATA/sessions/**"};
  }
  static void write(const std::filesystem::path& path) { std::ofstream(path) << "bytes"; }
  std::string encoded(const std::filesystem::path& path) {
    std::string out;
    for (unsigned char c : path.string()) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else {
        out += fmt_hex(c);
      }
    }
    return "/" + out;
  }
  static std::string fmt_hex(unsigned char c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return {'%', kDigits[c >> 4], kDigits[c & 15]};
  }

  qv_support::testing::TempDir temp;
  std::filesystem::path data = std::filesystem::canonical(temp.path()) / "com.olvarn.quenlo";
  SecurityConfig security;
};

TEST_F(AssetScopeTest, ServesFilesBelowSessionsOnly) {
  const auto video = data / "sessions" / "s1" / "video.mp4";
  struct Case {
    std::string request;
    std::optional<std::filesystem::path> file;
  };
  const std::string plain_video = "/" + video.string().substr(1);
  const Case cases[] = {
      {encoded(video), video},
      {plain_video, video},  // an unencoded path is the same path
      {encoded(data / "sessions" / "s1" / "a b%.jsonl"), data / "sessions" / "s1" / "a b%.jsonl"},
      {encoded(data / "quen-lo.db"), std::nullopt},
      {encoded(data / "sessions" / "s1" / ".." / ".." / "quen-lo.db"), std::nullopt},
      {encoded(data / "sessions" / "s1" / "db-link"), std::nullopt},
      {encoded(data / "sessions-old" / "x.mp4"), std::nullopt},
      {encoded(data / "sessions" / "s1"), std::nullopt},  // a directory
      {encoded(data / "sessions"), std::nullopt},
      {encoded(data / "sessions" / "s1" / "missing.mp4"), std::nullopt},
      {encoded(video) + "%00.txt", std::nullopt},
      {encoded(video) + "%2", std::nullopt},
      {"relative%2Fpath", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto file = asset_file_for(c.request, security, data);
    EXPECT_EQ(file, c.file) << c.request;
  }
}

TEST_F(AssetScopeTest, NothingWhenTheProtocolIsOffOrThePatternIsNotADirectoryScope) {
  const auto video = encoded(data / "sessions" / "s1" / "video.mp4");
  SecurityConfig off = security;
  off.asset_protocol_enabled = false;
  EXPECT_EQ(asset_file_for(video, off, data), std::nullopt);
  for (const char* pattern : {"$APPDATA/sessions/*", "$APPDATA/sess*/**", "sessions/**",
                              "$APPDATAX/sessions/**"}) {
    SecurityConfig odd = security;
    odd.asset_scope = {pattern};
    EXPECT_EQ(asset_file_for(video, odd, data), std::nullopt) << pattern;
  }
}

TEST(LaunchTest, RecordsThisExecutableAndItsArguments) {
  EXPECT_EQ(split_cmdline(std::string_view("a\0b c\0\0d\0", 9)),
            (std::vector<std::string>{"a", "b c", "", "d"}));
  EXPECT_TRUE(split_cmdline("").empty());
  auto launch = record_launch();
  EXPECT_TRUE(launch.executable.is_absolute());
  EXPECT_EQ(launch.executable, std::filesystem::canonical("/proc/self/exe"));
  ASSERT_FALSE(launch.args.empty());
}

TEST(LaunchTest, ExecRunsTheRecordedPathAndEndsWithStatusOneWhenItCannot) {
  struct Case {
    Launch launch;
    int status;
  };
  const Case cases[] = {
      {{"/bin/sh", {"sh", "-c", "exit 7"}}, 7},
      {{"/nonexistent/quen-lo", {"quen-lo"}}, 1},
      {{"", {}}, 1},
  };
  for (const auto& c : cases) {
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) exec_launch(c.launch);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.launch.executable;
  }
}

}  // namespace
}  // namespace qv_shell::detail
