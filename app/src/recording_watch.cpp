#include "quen_lo_app_lib/recording_watch.hpp"

#include <exception>
#include <system_error>

#include "quen_lo_app_lib/commands/recording.hpp"
#include "qv_support/log.hpp"
#include "qv_support/thread_name.hpp"

namespace quen_lo_app_lib {

namespace {

std::shared_ptr<spdlog::logger> logger() { return qv_support::log::get("quen_lo_app_lib"); }

}  // namespace

std::optional<std::string> watch_recording_once(AppState& state) {
  std::string reason;
  std::string session;
  {
    auto guard = state.recorder.lock();
    if (!guard || !**guard) return std::nullopt;
    // Shutdown stops a running recording itself.
    if (state.shutdown.current()) return std::nullopt;
    qv_session::Recorder& recorder = ***guard;
    const auto end = recorder.check_capture();
    if (!end) return std::nullopt;
    reason = end->to_string();
    if (const auto* active = recorder.active()) session = active->session_id.to_string();
    logger()->warn("recording ended by itself session={} reason={}", session, reason);
    // Told before the stop, so the window leaves the recording screen without waiting for it.
    if (auto cell = state.recording_end.lock()) **cell = reason;
  }
  // Between the two locks only a Stop can come, which leaves nothing for this one to do.
  if (auto stopped = perform_stop_and_submit(state); !stopped) {
    logger()->error("could not save the recording that ended by itself session={} error={}",
                    session, stopped.error());
  } else {
    logger()->info("recording that ended by itself saved session={}", session);
  }
  return reason;
}

std::expected<RecordingWatch, std::string> spawn_recording_watch(
    std::shared_ptr<AppState> state, qv_support::WatchReceiver<bool> shutdown,
    std::chrono::milliseconds period) {
  try {
    return RecordingWatch(
        std::thread([state = std::move(state), shutdown = std::move(shutdown), period]() mutable {
          qv_support::set_thread_name(kRecordingWatchThreadName);
          while (!shutdown.current()) {
            try {
              (void)watch_recording_once(*state);
            } catch (const std::exception& e) {
              logger()->error("recording watch failed error={}", e.what());
            } catch (...) {
              logger()->error("recording watch failed error={}", "unknown");
            }
            if (shutdown.wait_changed_for(period) == qv_support::WatchWait::kClosed) break;
          }
        }));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace quen_lo_app_lib
