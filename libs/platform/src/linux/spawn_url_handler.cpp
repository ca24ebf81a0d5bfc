#include <fmt/format.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qv_platform/child_process.hpp"
#include "qv_platform/url_handler.hpp"
#include "qv_support/log.hpp"
#include "qv_support/os_error.hpp"

namespace qv_platform {
namespace {

class SpawnUrlHandler final : public UrlHandler {
 public:
  SpawnUrlHandler(std::string program, int exit_wait_ms)
      : program_(std::move(program)), exit_wait_ms_(exit_wait_ms) {}

  ~SpawnUrlHandler() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (reaper_.joinable()) reaper_.join();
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
    // The handler shares this process's group and streams: the browser it starts must
    // outlive it, and is never swept with it.
    auto spawned = ChildProcess::spawn(program_, {std::string(url)}, Stdio::kNull, Stdio::kInherit,
                                       Stdio::kInherit, ProcessGroup::kShared);
    if (!spawned) return std::unexpected(qv_support::os_error_text(spawned.error()));
    ChildProcess child = std::move(*spawned);
    if (!child.wait_for(std::chrono::milliseconds(exit_wait_ms_), std::chrono::milliseconds(10))) {
      // Some handlers stay until the browser exits; treat that as accepted, and reap the
      // handler when it ends so it does not linger as a zombie.
      {
        std::lock_guard lock(mutex_);
        running_.push_back(std::move(child));
        if (!reaper_.joinable()) reaper_ = std::thread([this] { reap_loop(); });
      }
      wake_.notify_all();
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

  // Waits for the handlers still running; polls them while there are any (a browser's parent
  // may run for hours, and this process has no other way to learn that it ended), and sleeps
  // otherwise.
  void reap_loop() {
    try {
      std::unique_lock lock(mutex_);
      while (!stopping_) {
        reap_finished();
        if (running_.empty()) {
          wake_.wait(lock, [this] { return stopping_ || !running_.empty(); });
        } else {
          wake_.wait_for(lock, kReapPoll, [this] { return stopping_; });
        }
      }
    } catch (const std::exception& e) {
      qv_support::log::get("qv_platform::url_handler")->error("reaper stopped error={}", e.what());
    } catch (...) {
      qv_support::log::get("qv_platform::url_handler")->error("reaper stopped error=unknown");
    }
  }

  void reap_finished() {
    std::erase_if(running_, [](ChildProcess& child) {
      const auto ended = child.try_wait();
      return !ended || *ended;  // finished, or no longer ours to wait for
    });
  }

  std::string program_;
  const int exit_wait_ms_;
  static constexpr std::chrono::milliseconds kReapPoll{100};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<ChildProcess> running_;
  std::thread reaper_;  // started with the first handler that outlives open()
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
