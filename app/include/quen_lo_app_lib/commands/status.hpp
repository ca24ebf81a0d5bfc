// The session list, the upload totals and the retry of failed uploads, read from the local
// store through a connection of the caller's own (never the recorder's), and the theme kept in
// the store's settings. None of these takes a lock of AppState; they meet the recorder and the
// upload worker only in the database file, waiting up to its busy time-out for a writer. Any
// thread; the command handler runs them on the worker pool, so that wait never holds up the
// window.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quen_lo_app_lib/app_state.hpp"
#include "qv_shell/context.hpp"
#include "qv_store/store.hpp"

namespace quen_lo_app_lib {

// A new connection to AppState::db_path, or the StoreError's text.
[[nodiscard]] std::expected<qv_store::Store, std::string> open_status_store(const AppState& state);

// One row of the session list.
struct SessionSummary {
  std::string id;
  std::string task;
  std::string state;
  std::int64_t duration_ms = 0;
  bool uploaded = false;
  bool upload_failed = false;  // false when uploaded; otherwise: a job of it has failed
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// Every session, newest first; a failing query fails the whole list with its text.
[[nodiscard]] std::expected<std::vector<SessionSummary>, std::string> list_sessions(
    const AppState& state);

// The session list with a fingerprint of its rows, by which a caller that keeps the rows it was
// given learns that nothing changed without being sent them again.
struct SessionListing {
  std::string version;
  std::vector<SessionSummary> sessions;
};

// The fingerprint of `sessions`: the same text for the same rows in the same order, in this
// process and any other. 16 lower-case hex digits. Pure.
[[nodiscard]] std::string listing_version(const std::vector<SessionSummary>& sessions);

// Reads the session list through a connection of its own that it keeps open, and while no other
// connection has committed a change to the database file since its last read, answers that read
// again without a query: a page that polls a long list costs next to nothing while nothing
// happens. Safe to share between threads; reads run one at a time.
class SessionListReader {
 public:
  explicit SessionListReader(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}
  SessionListReader(const SessionListReader&) = delete;
  SessionListReader& operator=(const SessionListReader&) = delete;

  // The current list (as list_sessions gives it) and its version; a failure gives the store's
  // text and closes the connection, so the next read opens the file afresh.
  [[nodiscard]] std::expected<std::shared_ptr<const SessionListing>, std::string> read();

 private:
  const std::filesystem::path db_path_;
  std::mutex mutex_;
  std::optional<qv_store::Store> store_;
  std::int64_t data_version_ = 0;
  std::shared_ptr<const SessionListing> last_;
};

// Totals over all sessions. Counters wrap around at 2^32.
struct UploadTotals {
  std::uint32_t sessions_uploaded = 0;
  std::uint32_t sessions_pending = 0;
  std::uint32_t sessions_failed = 0;
  std::uint32_t files_pending = 0;
  std::uint32_t files_failed = 0;
  friend bool operator==(const UploadTotals&, const UploadTotals&) = default;
};

// Adds one session: uploaded, or its counts of failed and of unfinished (not done) jobs. The
// counts are taken as their low 32 bits and added with wrap-around. Pure.
void count_session(UploadTotals& totals, bool uploaded, std::int64_t failed,
                   std::int64_t unfinished);

[[nodiscard]] std::expected<UploadTotals, std::string> upload_status(const AppState& state);

// Puts the session's failed jobs back in the queue; returns how many.
[[nodiscard]] std::expected<std::uint64_t, std::string> retry_failed_uploads(
    const AppState& state, std::string_view session_id);

// The stored theme key as it is (not checked), nullopt when none is stored.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> get_theme(
    const AppState& state);
// The theme key stored in the database file at `db_path`, for the window before the page loads:
// nullopt when the file does not exist (it is not created) or holds no theme; errors as
// get_theme's.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> stored_theme(
    const std::filesystem::path& db_path);
// The card colour of theme `key` (the page's `surface`): "white"'s for none or an unknown key,
// which the page falls back to as well. Pure.
[[nodiscard]] qv_shell::Rgb theme_surface(const std::optional<std::string>& key);
// The page script that gives the page theme `key` before its own scripts run, so that it draws
// its first frame in that theme (it reads window.__qvTheme); nullopt for none or a key that is
// not one of the three, where the page starts in its default. Pure.
[[nodiscard]] std::optional<std::string> initial_theme_script(
    const std::optional<std::string>& key);
// Stores `theme`, which must be exactly "dark", "cream" or "white" ("unknown theme: {}").
[[nodiscard]] std::expected<void, std::string> set_theme(const AppState& state,
                                                         std::string_view theme);

}  // namespace quen_lo_app_lib
