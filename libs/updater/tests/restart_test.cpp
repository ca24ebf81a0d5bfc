// After an install, a restart runs the new executable: the running program recorded its
// absolute path at start and execs that path again once the tree has been swapped under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "qv_shell/updater.hpp"
#include "qv_support/fd.hpp"
#include "qv_support/testing/temp_dir.hpp"
#include "support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qv_shell::updater;
using qv_support::UniqueFd;

// The probe as a child process, talking over pipes.
class Probe {
 public:
  explicit Probe(const fs::path& executable) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string path = executable.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = UniqueFd(in[1]);
    stdout_ = UniqueFd(out[0]);
  }
  ~Probe() {
    stdin_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The next line the probe prints, or "" after 10 s or at its end.
  std::string read_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[256];
      const ssize_t n = ::read(stdout_.get(), chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void write_line(std::string_view line) {
    ASSERT_TRUE(qv_support::write_all(stdin_.get(), std::string(line) + "\n"));
  }
  int finish() {
    stdin_.reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd stdin_;
  UniqueFd stdout_;
  std::string buffer_;
};

TEST(UpdaterRestart, RestartAfterInstallRunsTheNewExecutable) {
  qv_support::testing::TempDir root("qv-updater-restart");
  const fs::path tree = root.path() / "quen-lo";
  fs::create_directories(tree / "bin");
  fs::copy_file(QV_PROBE_V1, tree / "bin/quen-lo-app");
  qv_updater_test::write_file(tree / "bin/ffmpeg", "ffmpeg 1", 0755);
  qv_updater_test::write_file(tree / "bin/ffprobe", "ffprobe 1", 0755);
  qv_updater_test::write_file(tree / "share/quen-lo/notes.txt", "old notes");
  fs::create_directory_symlink("bin", tree / "tools");

  Probe app(tree / "bin/quen-lo-app");
  ASSERT_EQ(app.read_line(), "version 1.0.0");

  const std::string v2 = qv_support::testing::read_file(QV_PROBE_V2);
  ASSERT_FALSE(v2.empty());
  const std::string archive = qv_updater_test::ArchiveBuilder().release(v2).build();
  const auto key = minisign::generate_key_pair();
  const auto sig = minisign::sign(key.secret_key, std::as_bytes(std::span(archive)),
                                  minisign::Algorithm::kPrehashed, "t", "u");
  const UniqueFd fd(qv_updater_test::fd_with(archive));
  auto installed = install_archive(fd.get(), key.public_key, sig, {tree, "quen-lo-app"});
  ASSERT_TRUE(installed) << installed.error().to_string();

  app.write_line("restart");
  EXPECT_EQ(app.read_line(), "version 2.0.0");
  const int status = app.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
