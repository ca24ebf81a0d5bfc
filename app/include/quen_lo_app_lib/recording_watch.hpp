// The recording watch: a thread that looks at the running recording twice a second and, when
// its screen capture has ended by itself or the disk runs low, ends the session as the Stop
// command does (stopped, probed, recorded, submitted) and leaves the reason for the window,
// which learns it from `recording_state`. The recorder cannot do this alone: every call on it
// must hold the shell's `recorder` lock.
//
// Thread-safety: watch_recording_once may run on any thread (it takes the locks it needs);
// the thread owns its receiver and a reference to the state.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quen_lo_app_lib/app_state.hpp"
#include "qv_support/watch.hpp"

namespace quen_lo_app_lib {

inline constexpr std::string_view kRecordingWatchThreadName = "qv-recording-watch";
inline constexpr std::chrono::milliseconds kRecordingWatchPeriod{500};

// One look. When the recording has to end: logs why (WARN "recording ended by itself"),
// records the reason in `recording_end`, then stops and submits the session
// (perform_stop_and_submit; a failure is logged at ERROR, the recorder lets the session go and
// the next start settles it). Returns the reason, or nullopt when nothing ended.
std::optional<std::string> watch_recording_once(AppState& state);

// The running watch thread; it ends once the shutdown value turns true or its sender is gone.
// The destructor joins it.
class [[nodiscard]] RecordingWatch {
 public:
  explicit RecordingWatch(std::thread thread) : thread_(std::move(thread)) {}
  RecordingWatch(RecordingWatch&&) noexcept = default;
  RecordingWatch& operator=(RecordingWatch&&) = delete;
  RecordingWatch(const RecordingWatch&) = delete;
  RecordingWatch& operator=(const RecordingWatch&) = delete;
  ~RecordingWatch() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Starts the watch on `state`, looking every `period`. Fails with the system's text when the
// thread cannot be created.
[[nodiscard]] std::expected<RecordingWatch, std::string> spawn_recording_watch(
    std::shared_ptr<AppState> state, qv_support::WatchReceiver<bool> shutdown,
    std::chrono::milliseconds period = kRecordingWatchPeriod);

}  // namespace quen_lo_app_lib
