#include "quen_lo_app_lib/commands/recording.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <variant>

#include "quen_lo_app_lib/upload.hpp"
#include "qv_session/error.hpp"
#include "qv_support/log.hpp"
#include "qv_support/os_error.hpp"
#include "qv_support/try.hpp"
#include "qv_support/utf8.hpp"
#include "qv_upload/worker.hpp"

namespace quen_lo_app_lib {

namespace {

constexpr const char* kRecorderPoisoned = "recorder lock poisoned";

std::shared_ptr<spdlog::logger> logger() { return qv_support::log::get("quen_lo_app_lib"); }

using RecorderGuard = qv_support::Guarded<std::optional<qv_session::Recorder>>::Guard;

// The recorder behind the lock. The set-up always fills it, so an empty one is refused rather
// than trusted.
std::expected<RecorderGuard, std::string> lock_recorder(AppState& state) {
  auto guard = state.recorder.lock();
  if (!guard) return std::unexpected(std::string(kRecorderPoisoned));
  if (!**guard) return std::unexpected(std::string("recorder not available"));
  return std::move(*guard);
}

qv_session::Recorder& recorder_of(const RecorderGuard& guard) { return **guard; }

// Settles the session as the upload worker does when its last job finishes, if every job of it
// is done already.
std::expected<void, std::string> settle_if_finished(const qv_store::Store& store,
                                                    const std::string& session_id) {
  auto unfinished = store.unfinished_uploads_for_session(session_id);
  if (!unfinished) return std::unexpected(unfinished.error().to_string());
  if (*unfinished != 0) return {};
  if (auto settled = qv_upload::worker::settle_session(store, session_id); !settled) {
    return std::unexpected(settled.error().to_string());
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> resolve_upload_user(
    const std::optional<std::string>& cached_user, const std::optional<std::string>& stored_user,
    bool token_present) {
  if (cached_user) return *cached_user;
  if (stored_user) return *stored_user;
  if (token_present) {
    return std::unexpected(std::string(
        "signed in but could not resolve user id for upload; try signing out and back in"));
  }
  return std::string("dev-user");
}

std::string default_timestamp_name() {
  return default_timestamp_name(std::chrono::system_clock::now());
}

std::string default_timestamp_name(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(now);
  if (seconds.time_since_epoch().count() < 0) seconds = sys_seconds{};
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count());
}

std::expected<std::string, std::string> start_recording(AppState& state, std::string_view name) {
  QV_TRY_ASSIGN(auto guard, lock_recorder(state));
  qv_session::Recorder& recorder = recorder_of(guard);
  // Shutdown raises the signal before it stops the recorder under this lock; a start that comes
  // after that would leave ffmpeg capturing the screen once the application is gone.
  if (state.shutdown.current()) {
    return std::unexpected(
        std::string("Could not start recording: the application is shutting down"));
  }
  // The reason an earlier recording ended belongs to that one, told or not.
  if (auto cell = state.recording_end.lock()) (*cell)->reset();

  qv_session::SessionConfig config;
  config.name = qv_support::utf8::trim_whitespace(name).empty() ? default_timestamp_name()
                                                                : std::string(name);
  config.target_app = std::nullopt;
  config.video =
      qv_schema::metadata::VideoInfo::for_target(state.main_display, kRecordingMode, kRecordingFps);
  config.screen = state.main_display;
  config.with_audio = true;
  config.with_a11y = true;
  config.with_html = true;
  config.os = kThisOs;

  auto started = recorder.start(std::move(config));
  if (!started) {
    const std::string text = started.error().to_string();
    if (text.find("permission") != std::string::npos) {
      return std::unexpected(fmt::format(
          "Could not start recording: {}. Grant Screen Recording + Accessibility to Olvarn in "
          "System Settings \u203a Privacy & Security, then try again.",
          text));
    }
    return std::unexpected(fmt::format("Could not start recording: {}", text));
  }
  return started->to_string();
}

std::expected<bool, std::string> perform_stop_and_submit(AppState& state) {
  {
    QV_TRY_ASSIGN(auto guard, lock_recorder(state));
    qv_session::Recorder& recorder = recorder_of(guard);
    if (recorder.state() == qv_session::SessionState::Recording) {
      if (auto stopped = recorder.stop(); !stopped) {
        return std::unexpected(stopped.error().to_string());
      }
    }
  }
  {
    // Another command may have moved the recorder meanwhile; perform_submit looks again.
    QV_TRY_ASSIGN(auto guard, lock_recorder(state));
    if (recorder_of(guard).state() != qv_session::SessionState::Stopped) return false;
  }
  QV_TRY(perform_submit(state));
  return true;
}

std::expected<void, std::string> perform_submit(AppState& state) {
  QV_TRY_ASSIGN(auto guard, lock_recorder(state));
  qv_session::Recorder& recorder = recorder_of(guard);

  const qv_session::Active* active = recorder.active();
  if (active == nullptr) return std::unexpected(std::string("no session to submit"));
  const std::string session_id = active->session_id.to_string();

  // Each inner lock is taken and released alone; a poisoned one reads as nothing there.
  std::optional<std::string> cached_user;
  if (auto cache = state.auth_cache.lock()) {
    if (const auto* signed_in = std::get_if<SignedIn>(&**cache)) {
      cached_user = signed_in->profile.id;
    }
  }
  bool token_present = false;
  if (auto cell = state.access_token_cell->lock()) token_present = (*cell)->has_value();
  std::optional<std::string> stored_user;
  if (auto stored = recorder.store().user_profile(); stored && stored->has_value()) {
    stored_user = (*stored)->id;
  }

  QV_TRY_ASSIGN(const std::string user_id,
                resolve_upload_user(cached_user, stored_user, token_present));

  const auto state_now = recorder.state();
  if (state_now != qv_session::SessionState::Stopped &&
      state_now != qv_session::SessionState::Reviewing) {
    return std::unexpected(
        qv_session::SessionError::InvalidState(qv_session::kSubmitRequiresStopped).to_string());
  }

  // The jobs are queued before the session is marked submitted: a failed enqueue then leaves a
  // Stopped session that the next stop or submit retries, instead of a Submitted one without
  // jobs that nothing would ever upload.
  const auto records =
      upload::uploads_for_session(state.sessions_dir / session_id, session_id, user_id);
  const std::int64_t now = qv_upload::worker::now_ms();
  if (auto queued = upload::enqueue_session_uploads(recorder.store(), records, now); !queued) {
    return std::unexpected(queued.error().to_string());
  }
  if (auto submitted = recorder.submit(); !submitted) {
    return std::unexpected(submitted.error().to_string());
  }

  // Recording the state rewrites the whole row as not uploaded. When an earlier, failed submit
  // left the jobs queued and the worker has finished them all since, the session is settled
  // again here, or it would show as uploading until the worker's next start. So is a session
  // with no file to send: no job will ever finish for it.
  if (records.empty()) {
    logger()->warn("submitted session has no file to send session={}", session_id);
  }
  if (auto settled = settle_if_finished(recorder.store(), session_id); !settled) {
    logger()->warn("could not settle the submitted session session={} error={}", session_id,
                   settled.error());
  }
  return {};
}

std::expected<void, std::string> discard_session(AppState& state) {
  QV_TRY_ASSIGN(auto guard, lock_recorder(state));
  qv_session::Recorder& recorder = recorder_of(guard);

  std::optional<std::string> session_id;
  if (const auto* active = recorder.active()) session_id = active->session_id.to_string();
  if (auto discarded = recorder.discard(); !discarded) {
    return std::unexpected(discarded.error().to_string());
  }
  if (session_id) {
    std::error_code error;
    std::filesystem::remove_all(state.sessions_dir / *session_id, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      logger()->warn("failed to remove discarded session dir error={} session={}",
                     qv_support::os_error_text(error.value()), *session_id);
    }
  }
  return {};
}

std::expected<std::string, std::string> recording_state(AppState& state) {
  // Told once, as the error the window shows; read without the recorder, which the stop of
  // that recording may still hold.
  if (auto cell = state.recording_end.lock(); cell && **cell) {
    return std::unexpected(*std::exchange(**cell, std::nullopt));
  }
  QV_TRY_ASSIGN(auto guard, lock_recorder(state));
  return std::string(recorder_of(guard).state() == qv_session::SessionState::Recording ? "recording"
                                                                                       : "idle");
}

}  // namespace quen_lo_app_lib
