#include "qv_platform/url_handler.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qv_support/testing/temp_dir.hpp"

namespace qv_platform {
namespace {

namespace fs = std::filesystem;

class UrlHandlerTest : public ::testing::Test {
 protected:
  // A stand-in handler that records its arguments, one per line, then runs `tail`.
  std::string script(const std::string& tail) {
    const fs::path path = dir_ / "fake-open";
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                        << (dir_ / "args").string() << "'\n"
                        << tail << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::string recorded() { return qv_support::testing::read_file(dir_ / "args"); }

  qv_support::testing::TempDir tmp_{"qv-url"};
  fs::path dir_ = tmp_.path();
};

// Long enough that a loaded machine still sees the stand-in finish, so its exit status (not
// the "still running, accepted" rule) decides; a quick exit returns at once.
constexpr int kExitWaitMs = 30'000;

TEST_F(UrlHandlerTest, PassesTheAddressAsOneUninterpretedArgument) {
  auto handler = make_spawn_url_handler(script("exit 0"), kExitWaitMs);
  const std::string url = "https://example.test/a?x=1&y=$(touch pwned);z `id` 'q'";
  ASSERT_TRUE(handler->open(url).has_value());
  EXPECT_EQ(recorded(), url + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(UrlHandlerTest, ReportsFailures) {
  EXPECT_EQ(make_spawn_url_handler(script("exit 3"), kExitWaitMs)->open("https://x.test").error(),
            (dir_ / "fake-open").string() + " exited with status 3");
  EXPECT_EQ(make_spawn_url_handler((dir_ / "missing").string())->open("https://x.test").error(),
            "No such file or directory (os error 2)");
  // An address the program would take for an option is never passed on.
  auto handler = make_spawn_url_handler(script("exit 0"), kExitWaitMs);
  fs::remove(dir_ / "args");
  EXPECT_FALSE(handler->open("--help").has_value());
  EXPECT_FALSE(handler->open("").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "args"));
}

TEST_F(UrlHandlerTest, TheHandlerStartsWithDefaultSigpipe) {
  // The application ignores SIGPIPE; a handler (and the browser it starts) must not inherit it.
  ASSERT_NE(signal(SIGPIPE, SIG_IGN), SIG_ERR);
  const fs::path ignored = dir_ / "sigign";
  auto handler = make_spawn_url_handler(
      script("sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > '" + ignored.string() + "'"),
      kExitWaitMs);
  ASSERT_TRUE(handler->open("https://x.test").has_value());
  std::ifstream in(ignored);
  std::string mask;
  in >> mask;
  ASSERT_FALSE(mask.empty());
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << mask;
  signal(SIGPIPE, SIG_DFL);
}

TEST_F(UrlHandlerTest, AHandlerThatKeepsRunningCountsAsAccepted) {
  auto handler = make_spawn_url_handler(script("exec sleep 0.5 >/dev/null 2>&1"), 100);
  EXPECT_TRUE(handler->open("https://x.test").has_value());
}

// A handler that outlives open() is reaped when it ends, not at the next open(): until then it
// would stay a zombie, and an application opens links rarely.
TEST_F(UrlHandlerTest, AHandlerThatEndsLaterIsReapedWhenItEnds) {
  const fs::path fifo = dir_ / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto handler = make_spawn_url_handler(
      script("echo $$ > '" + (dir_ / "pid").string() + "'\nread line < '" + fifo.string() + "'"),
      100);
  ASSERT_TRUE(handler->open("https://x.test").has_value());
  {
    // Opens once the stand-in reads, which is after it wrote its pid.
    std::ofstream release(fifo);
    release << "go\n";
  }
  const std::string pid = qv_support::testing::read_file(dir_ / "pid");
  const fs::path proc = "/proc/" + pid.substr(0, pid.find('\n'));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(proc) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(proc)) << "still there: "
                                 << qv_support::testing::read_file(proc / "stat");
}

}  // namespace
}  // namespace qv_platform
