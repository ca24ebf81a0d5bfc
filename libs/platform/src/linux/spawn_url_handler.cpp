#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "qv_platform/url_handler.hpp"
#include "qv_support/os_error.hpp"

extern char** environ;

namespace qv_platform {
namespace {

class SpawnUrlHandler final : public UrlHandler {
 public:
  SpawnUrlHandler(std::string program, int exit_wait_ms)
      : program_(std::move(program)), exit_wait_ms_(exit_wait_ms) {}

  ~SpawnUrlHandler() override {
    std::lock_guard lock(mutex_);
    reap_finished();
  }

  std::expected<void, std::string> open(std::string_view url) override {
    if (url.empty() || url.front() == '-') {
      return std::unexpected(
          std::string("refusing to open an address that is empty or starts with \"-\""));
    }
    std::string arg(url);
    std::vector<char*> argv = {program_.data(), arg.data(), nullptr};

    {
      std::lock_guard lock(mutex_);
      reap_finished();
    }
    // The application ignores SIGPIPE and threads may block signals; neither should carry
    // over into the handler or the browser it starts.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = program_.find('/') == std::string::npos
                       ? posix_spawnp(&pid, program_.c_str(), nullptr, &attr, argv.data(), environ)
                       : posix_spawn(&pid, program_.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(qv_support::os_error_text(rc));

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(exit_wait_ms_);
    for (;;) {
      int status = 0;
      const pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) return describe_exit(status);
      if (got < 0 && errno != EINTR) return {};  // reaped elsewhere: nothing more to learn
      if (std::chrono::steady_clock::now() >= deadline) {
        // Some handlers stay until the browser exits; treat that as accepted.
        std::lock_guard lock(mutex_);
        running_.push_back(pid);
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::expected<void, std::string> describe_exit(int status) const {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) {
      return std::unexpected(
          fmt::format("{} exited with status {}", program_, WEXITSTATUS(status)));
    }
    return std::unexpected(fmt::format("{} ended by signal {}", program_, WTERMSIG(status)));
  }

  void reap_finished() {
    std::erase_if(running_, [](pid_t pid) {
      int status = 0;
      const pid_t got = waitpid(pid, &status, WNOHANG);
      return got != 0;  // finished, or no longer ours to wait for
    });
  }

  std::string program_;
  const int exit_wait_ms_;
  std::mutex mutex_;
  std::vector<pid_t> running_;
};

}  // namespace

std::shared_ptr<UrlHandler> make_spawn_url_handler(std::string program, int exit_wait_ms) {
  return std::make_shared<SpawnUrlHandler>(std::move(program), exit_wait_ms);
}

std::shared_ptr<UrlHandler> system_url_handler() {
  static const std::shared_ptr<UrlHandler> handler = make_spawn_url_handler();
  return handler;
}

}  // namespace qv_platform
