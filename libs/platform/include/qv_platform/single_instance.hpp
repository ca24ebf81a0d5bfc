// One running instance of the application per data directory, and the hand-over from a second
// start to the first: an exclusive lock on a file in the directory, held for the life of the
// process (the kernel drops it however the process ends, SIGKILL included), and a local socket
// beside it on which the holder takes hand-over requests from later starts of the same user.
//
// Thread-safety: InstanceLock is a plain owned handle. HandoverListener runs its own thread;
// its callback runs on that thread. hand_over may be called from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv_platform {

class InstanceLock {
 public:
  // Takes the exclusive lock on `path` (created 0600 when missing; never truncated or written).
  // nullopt when another process (or another handle in this one) holds it; an error text with
  // the path when the file cannot be opened or locked. The descriptor is close-on-exec, so
  // child processes never keep the lock alive.
  [[nodiscard]] static std::expected<std::optional<InstanceLock>, std::string> acquire(
      const std::filesystem::path& path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();  // releases the lock

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Listens on a unix socket at `path` (replacing a socket file left by a holder that died; the
// caller must hold the InstanceLock) and calls `on_request` once for every well-formed request
// from a process of the same user, then answers it. Peers of other users are refused by their
// credentials, and the socket file is 0600.
class HandoverListener {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<HandoverListener>, std::string> listen(
      const std::filesystem::path& path, std::function<void()> on_request);

  HandoverListener(const HandoverListener&) = delete;
  HandoverListener& operator=(const HandoverListener&) = delete;
  // Stops and joins the thread and removes the socket file.
  ~HandoverListener();

 private:
  struct Impl;
  explicit HandoverListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Asks the holder listening at `path` to take over (raise its window) and waits for its answer.
// Retries a socket that is not there yet (the holder may still be starting) until `limit`.
// An error text when no holder answered in time.
[[nodiscard]] std::expected<void, std::string> request_handover(const std::filesystem::path& path,
                                                                std::chrono::milliseconds limit);

}  // namespace qv_platform
