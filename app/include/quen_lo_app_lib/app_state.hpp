// The shared application state: one instance per process, built by the set-up hook, registered
// with the shell as managed state and never dropped. Commands and the window-event handler reach
// everything they share through it.
//
// Thread-safety: the fields are fixed after set-up; what changes sits behind its own lock. When a
// thread holds more than one of these locks it takes them in the order `recorder`, `auth_cache`,
// `access_token_cell` (the recorder's inner event-writer lock is always innermost);
// `upload_worker` is only ever held alone; `recording_end` may be taken while `recorder` is
// held, never the other way round.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "quen_lo_app_lib/token_cell.hpp"
#include "quen_lo_app_lib/upload.hpp"
#include "qv_schema/metadata.hpp"
#include "qv_schema/user.hpp"
#include "qv_session/recorder.hpp"
#include "qv_support/guarded.hpp"
#include "qv_support/watch.hpp"

namespace quen_lo_app_lib {

// The recording size and rate: set-up builds the video source with them and the recording
// command writes them into every session's metadata, so the two always agree.
inline constexpr qv_schema::metadata::ResolutionMode kRecordingMode =
    qv_schema::metadata::ResolutionMode::P1080;
inline constexpr std::uint32_t kRecordingFps = 30;

struct SignedOut {
  friend bool operator==(const SignedOut&, const SignedOut&) = default;
};
struct SignedIn {
  qv_schema::user::UserProfile profile;
};
// The shell's view of who is signed in; set at start-up, by `login` and by `logout`.
using AuthCacheState = std::variant<SignedOut, SignedIn>;

struct AppState {
  AppState(std::filesystem::path sessions_dir, std::filesystem::path db_path,
           qv_support::WatchSender<bool> shutdown, AuthCacheState auth,
           std::shared_ptr<AccessTokenCell> token_cell,
           qv_schema::metadata::ScreenResolution display)
      : sessions_dir(std::move(sessions_dir)),
        db_path(std::move(db_path)),
        shutdown(std::move(shutdown)),
        auth_cache(std::move(auth)),
        access_token_cell(std::move(token_cell)),
        main_display(display) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The session recorder; owns the set-up's store connection and every capture source.
  qv_support::Guarded<std::optional<qv_session::Recorder>> recorder;
  // Why the last recording ended by itself (its capture died, the disk ran low): set by the
  // recording watch, told to the window once by `recording_state`, dropped by a new start.
  qv_support::Guarded<std::optional<std::string>> recording_end;
  const std::filesystem::path sessions_dir;
  const std::filesystem::path db_path;
  // Empty when the worker could not be started, and after shutdown took it out.
  qv_support::Guarded<std::optional<upload::WorkerHandle>> upload_worker;
  qv_support::WatchSender<bool> shutdown;
  qv_support::Guarded<AuthCacheState> auth_cache;
  const std::shared_ptr<AccessTokenCell> access_token_cell;
  const qv_schema::metadata::ScreenResolution main_display;
};

}  // namespace quen_lo_app_lib
