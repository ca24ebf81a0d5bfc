// The shell's side of a recording: starting one, stopping and submitting it for upload, and
// discarding it. Each function works on the shared AppState and takes its `recorder` lock for
// as long as it drives the recorder (seconds for a start or a stop), so any thread may call it;
// the command handler runs start and stop on the shell's worker pool.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quen_lo_app_lib/app_state.hpp"
#include "qv_schema/metadata.hpp"

namespace quen_lo_app_lib {

// The platform recorded in a session's metadata and row: the one this build runs on.
inline constexpr qv_schema::metadata::Os kThisOs =
#if defined(__APPLE__)
    qv_schema::metadata::Os::Macos;
#elif defined(_WIN32)
    qv_schema::metadata::Os::Windows;
#else
    qv_schema::metadata::Os::Linux;
#endif

// The name of a session started without one: the UTC date and time "YYYY-MM-DD HH:MM"
// (seconds dropped; a clock before the Unix epoch reads as the epoch). Never fails.
std::string default_timestamp_name();
std::string default_timestamp_name(std::chrono::system_clock::time_point now);

// Starts a session named `name` (default_timestamp_name() when it is only white space,
// otherwise exactly as given) with the video target of the main display. Returns the session
// id, or "recorder lock poisoned" / "Could not start recording: ..." (with a hint to grant the
// permissions when the recorder's text mentions a permission).
[[nodiscard]] std::expected<std::string, std::string> start_recording(AppState& state,
                                                                      std::string_view name);

// The user id of a submitted session's object keys: the cached profile's, else the stored
// profile's, else "dev-user" when no access token is present; with a token but no profile the
// error "signed in but could not resolve user id for upload; try signing out and back in".
[[nodiscard]] std::expected<std::string, std::string> resolve_upload_user(
    const std::optional<std::string>& cached_user, const std::optional<std::string>& stored_user,
    bool token_present);

// Stops a running recording and submits the stopped session. True when a session was submitted,
// false when there was nothing to submit (the recorder was idle); otherwise the recorder's or
// perform_submit's error text. A session left Stopped by a failed submit is submitted by the
// next call.
[[nodiscard]] std::expected<bool, std::string> perform_stop_and_submit(AppState& state);

// Submits the recorder's stopped session: resolves the user id for the object keys (the cached
// profile, else the stored one, else "dev-user" when no token is present), queues one upload job
// per non-empty session file in one transaction, then records the session as submitted. When
// the queueing fails nothing is queued and the session stays Stopped, so the call can be
// repeated; queueing again keeps the jobs already there (a session whose jobs an earlier
// attempt queued and the worker has finished since, or one with no file to send, is settled at
// once). Errors: "recorder lock
// poisoned", "no session to submit", the user-id error, the store's or the recorder's text.
[[nodiscard]] std::expected<void, std::string> perform_submit(AppState& state);

// Discards the recorder's stopped session and deletes its directory (a failed deletion is
// logged, not reported). Errors: "recorder lock poisoned", the recorder's text.
[[nodiscard]] std::expected<void, std::string> discard_session(AppState& state);

// "recording" while the recorder records, "idle" otherwise; "recorder lock poisoned". After a
// recording ended by itself (see recording_watch.hpp), the next call fails once with the reason
// ("Screen capture stopped after 0:22: …"), without waiting for the recorder.
[[nodiscard]] std::expected<std::string, std::string> recording_state(AppState& state);

}  // namespace quen_lo_app_lib
