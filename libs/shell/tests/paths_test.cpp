// Where things are: the application data directory and the executable a restart runs again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_dirs.hpp"
#include "launch.hpp"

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

TEST(LaunchTest, RecordsThisExecutableAndItsArguments) {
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
