// Child processes (the capture helpers ffmpeg, ffprobe and osascript, the URL handler):
// spawned with posix_spawn and an argument vector (never a shell), close-on-exec pipes,
// SIGPIPE ignored in this process, every wait bounded.
//
// A helper runs in its own process group, so a kill also reaches whatever it started
// and its pipes are sure to close. A ChildProcess has one owner and is not thread-safe;
// its pipe descriptors may be handed to other threads (move them out of *_pipe()).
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

namespace qv_platform {

using qv_support::UniqueFd;

// Ignores SIGPIPE for the whole process (idempotent, thread-safe). Spawning calls it.
void ignore_sigpipe();

// Reads `fd` to its end (or a read error) into a string; EINTR is retried.
std::string read_all(int fd);

// kInherit shares this process's stream with the child.
enum class Stdio { kNull, kPipe, kInherit };

// kOwn: the child leads a process group of its own, which kills and the sweep after it
// ends reach (helpers whose leftovers must not hold pipes open). kShared: the child stays
// in this process's group and is only ever signalled alone (a handler that starts
// programs meant to outlive it, such as a browser).
enum class ProcessGroup { kOwn, kShared };

class ChildProcess {
 public:
  // Starts `program` (searched on PATH when it has no "/") with `args` after argv[0],
  // SIGPIPE, SIGINT, SIGTERM and SIGQUIT at their defaults and an empty signal mask. Each
  // standard stream goes to /dev/null, to a pipe this object keeps, or is inherited. Fails
  // with errno (for example ENOENT for a missing program).
  [[nodiscard]] static std::expected<ChildProcess, int> spawn(
      const std::filesystem::path& program, const std::vector<std::string>& args, Stdio in,
      Stdio out, Stdio err, ProcessGroup group = ProcessGroup::kOwn);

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

  // Without blocking: true when the child has ended (it is then reaped, after its own
  // process group was swept with SIGKILL), false while it runs; errno on failure.
  [[nodiscard]] std::expected<bool, int> try_wait();

  // Waits at most `limit` for the child to end, polling every `poll`; true when it ended
  // (or try_wait failed).
  bool wait_for(std::chrono::milliseconds limit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5));

  // Sends `sig` to the child alone; errno on failure, 0 on success.
  int signal(int sig);

  // SIGKILL to the child (and its own process group), then reaps it. Bounded: a killed
  // child ends.
  void kill_and_reap();

  // Gives the child up without signalling or waiting for it: it runs on, and nothing
  // here reaps it any more. For a child meant to outlive its owner.
  void detach();

 private:
  ChildProcess() = default;
  void reap_blocking();

  pid_t pid_ = -1;
  bool running_ = false;
  bool own_group_ = true;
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
[[nodiscard]] std::expected<RunOutput, int> run_collect(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        std::chrono::milliseconds limit,
                                                        Stdio err = Stdio::kPipe);

}  // namespace qv_platform
