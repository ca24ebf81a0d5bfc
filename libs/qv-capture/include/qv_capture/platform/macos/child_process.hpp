// Child processes for the capture helpers (ffmpeg, ffprobe, osascript): spawned with
// posix_spawn and an argument vector (never a shell), close-on-exec pipes, SIGPIPE
// ignored in this process, every wait bounded.
//
// A child runs in its own process group, so a kill also reaches whatever it started
// and its pipes are sure to close. A ChildProcess has one owner and is not thread-safe;
// its pipe descriptors may be handed to other threads (take them with take_*()).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv_support/fd.hpp"

namespace qv_capture::platform::macos {

using qv_support::UniqueFd;

// Ignores SIGPIPE for the whole process (idempotent, thread-safe). Spawning calls it.
void ignore_sigpipe();

// Reads `fd` to its end (or a read error) into a string; EINTR is retried.
std::string read_all(int fd);

enum class Stdio { kNull, kPipe };

class ChildProcess {
 public:
  // Starts `program` (searched on PATH when it has no "/") with `args` after argv[0].
  // Each standard stream goes to /dev/null or to a pipe this object keeps. Fails with
  // errno (for example ENOENT for a missing program).
  static std::expected<ChildProcess, int> spawn(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, Stdio in,
                                                Stdio out, Stdio err);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed (with its process group) and reaped.
  ~ChildProcess();

  std::optional<int> exit_status() const { return status_; }  // raw wait status

  UniqueFd& stdin_pipe() { return in_; }
  UniqueFd& stdout_pipe() { return out_; }
  UniqueFd& stderr_pipe() { return err_; }
  void close_pipes();

  // Without blocking: true when the child has ended (it is then reaped, after its
  // process group was swept with SIGKILL), false while it runs; errno on failure.
  std::expected<bool, int> try_wait();

  // Waits at most `limit` for the child to end, polling every `poll`; true when it ended
  // (or try_wait failed).
  bool wait_for(std::chrono::milliseconds limit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5));

  // Sends `sig` to the child alone; errno on failure, 0 on success.
  int signal(int sig);

  // SIGKILL to the child's process group, then reaps it. Bounded: a killed child ends.
  void kill_and_reap();

 private:
  ChildProcess() = default;
  void reap_blocking();

  pid_t pid_ = -1;
  bool running_ = false;
  std::optional<int> status_;
  UniqueFd in_, out_, err_;
};

// Output of a helper run to completion.
struct RunOutput {
  std::string out;
  std::string err;
  bool timed_out = false;  // killed at the limit; `out`/`err` hold what came before
  std::optional<int> status;
};

// Runs `program` with stdin from /dev/null, collecting stdout and (unless `err` is kNull)
// stderr, for at most `limit` (then it is killed). Fails with errno when it cannot be started.
std::expected<RunOutput, int> run_collect(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit,
                                          Stdio err = Stdio::kPipe);

}  // namespace qv_capture::platform::macos
