// Session time and the video-sync log.
//
// MonotonicClock is the session clock: immutable after creation, safe to share between
// threads. run_progress_reader turns ffmpeg's "-progress pipe:1" reports into
// video_sync.jsonl lines ({"video_ms":N,"t_ms":M}); it runs on the video source's
// progress thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "qv_capture/contracts.hpp"

namespace qv_capture::sync {

class MonotonicClock final : public Clock {
 public:
  static MonotonicClock started_now();
  explicit MonotonicClock(std::chrono::steady_clock::time_point started) : started_(started) {}

  // Elapsed whole seconds × 1000 plus the remaining nanoseconds / 1'000'000 (truncated).
  std::uint64_t now_ms() const override;
  // The reading for an elapsed time (negative counts as 0).
  static std::uint64_t to_ms(std::chrono::nanoseconds elapsed);

 private:
  std::chrono::steady_clock::time_point started_;
};

// Reads `pipe_fd` (taken over and closed) to its end and writes one log line per
// progress report that carried an output time. The log is created (or truncated) at
// `log_path` (mode 0666 before the umask); when it cannot be, nothing is written but the
// pipe is still drained. A line that is not valid UTF-8 ends the log: the rest of the
// output is drained without being looked at, so ffmpeg never writes into a closed pipe.
// Never fails; returns at the pipe's end or at a read error.
void run_progress_reader(int pipe_fd, SharedClock clock, std::filesystem::path log_path);

// The output time, in milliseconds, of one progress line ("out_time_us=…",
// "out_time_ms=…" (both microseconds) or "out_time=HH:MM:SS.fff"), or nullopt.
std::optional<std::uint64_t> parse_progress_out_time_ms(std::string_view line);

}  // namespace qv_capture::sync
