#include <fmt/format.h>
#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "qv_platform/child_process.hpp"
#include "qv_platform/url_handler.hpp"
#include "qv_support/os_error.hpp"

namespace qv_platform {
namespace {

class SpawnUrlHandler final : public UrlHandler {
 public:
  SpawnUrlHandler(std::string program, int exit_wait_ms)
      : program_(std::move(program)), exit_wait_ms_(exit_wait_ms) {}

  ~SpawnUrlHandler() override {
    std::lock_guard lock(mutex_);
    reap_finished();
    // A handler still running may be the browser's parent; it is left to finish.
    for (auto& child : running_) child.detach();
  }

  std::expected<void, std::string> open(std::string_view url) override {
    if (url.empty() || url.front() == '-') {
      return std::unexpected(
          std::string("refusing to open an address that is empty or starts with \"-\""));
    }
    {
      std::lock_guard lock(mutex_);
      reap_finished();
    }
    // The handler shares this process's group and streams: the browser it starts must
    // outlive it, and is never swept with it.
    auto spawned = ChildProcess::spawn(program_, {std::string(url)}, Stdio::kNull, Stdio::kInherit,
                                       Stdio::kInherit, ProcessGroup::kShared);
    if (!spawned) return std::unexpected(qv_support::os_error_text(spawned.error()));
    ChildProcess child = std::move(*spawned);
    if (!child.wait_for(std::chrono::milliseconds(exit_wait_ms_), std::chrono::milliseconds(10))) {
      // Some handlers stay until the browser exits; treat that as accepted.
      std::lock_guard lock(mutex_);
      running_.push_back(std::move(child));
      return {};
    }
    // No status: reaped elsewhere, nothing more to learn.
    if (const auto status = child.exit_status()) return describe_exit(*status);
    return {};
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
    std::erase_if(running_, [](ChildProcess& child) {
      const auto ended = child.try_wait();
      return !ended || *ended;  // finished, or no longer ours to wait for
    });
  }

  std::string program_;
  const int exit_wait_ms_;
  std::mutex mutex_;
  std::vector<ChildProcess> running_;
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
