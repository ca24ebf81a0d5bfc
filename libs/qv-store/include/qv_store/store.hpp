// The local store: one open connection to the application's SQLite database with every
// query the system runs on it (sessions, settings, the user profile and the upload job
// queue).
//
// Thread-safety: a Store is used by one thread at a time; it may be handed to another
// thread under a lock. Several Stores on the same file may be open at once, in this process
// or others; they meet only in SQLite's file locks, and any statement that meets a
// conflicting lock waits up to 5000 ms before failing with "sqlite error: database is
// locked".
//
// Every operation binds values as parameters (statements are prepared once per connection
// and reused) and returns its result or a StoreError. Multi-statement operations run in one
// transaction and leave nothing of themselves behind when they fail.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_schema/user.hpp"
#include "qv_store/connection.hpp"
#include "qv_store/error.hpp"
#include "qv_store/records.hpp"

namespace qv_store {

// The schema version that open brings a database to (kept in PRAGMA user_version).
inline constexpr std::int64_t kSchemaVersion = 2;

class Store {
 public:
  // Opens or creates the database file at `path` (its directory must exist), switches on
  // foreign keys, sets a 5000 ms busy time-out and migrates the schema to version 2; a
  // database of a later version opens unchanged. Fails with StoreError::Kind::Sqlite:
  // "unable to open database file: <path>" when SQLite cannot open it, "file is not a
  // database", a NUL byte in the path, or the migration's error ("table user_profile
  // already exists" for an unversioned file that already has the tables).
  [[nodiscard]] static std::expected<Store, StoreError> open(const std::filesystem::path& path);

  // Takes an open connection, applies the connection settings and migrates as open does.
  // On failure the connection is closed.
  [[nodiscard]] static std::expected<Store, StoreError> from_conn(sqlite::Connection conn);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() = default;

  // --- Sessions -----------------------------------------------------------------------

  // Writes the record whole (INSERT OR REPLACE by id).
  [[nodiscard]] std::expected<void, StoreError> upsert_session(const SessionRecord& record) const;
  // Every session, newest created_at_ms first. An `os` text other than "macos", "windows"
  // or "linux" fails the whole call with Corrupt "unknown os " and the quoted text.
  [[nodiscard]] std::expected<std::vector<SessionRecord>, StoreError> list_sessions() const;
  // Sets uploaded; an unknown id changes nothing and succeeds.
  [[nodiscard]] std::expected<void, StoreError> mark_session_uploaded(
      std::string_view session_id) const;

  // --- User profile -------------------------------------------------------------------

  // The stored profile, or nullopt when none is stored.
  [[nodiscard]] std::expected<std::optional<qv_schema::user::UserProfile>, StoreError>
  user_profile() const;
  // Replaces the stored profile in one transaction; on failure the previous one stays.
  [[nodiscard]] std::expected<void, StoreError> set_user_profile(
      const qv_schema::user::UserProfile& profile) const;

  // --- Settings (values stored as JSON text) -------------------------------------------

  // Stores `value` as a JSON string literal under `key`, replacing any previous value.
  [[nodiscard]] std::expected<void, StoreError> set_setting(std::string_view key,
                                                            std::string_view value) const;
  // The decoded text, nullopt when the key was never stored. A stored value that is not a
  // JSON string fails with StoreError::Kind::Json; one that is not SQLite text with Sqlite.
  [[nodiscard]] std::expected<std::optional<std::string>, StoreError> setting(
      std::string_view key) const;

  // --- Upload job queue (times: wall-clock ms since the Unix epoch) -------------------

  // Inserts a pending job due at once, unless (session_id, file_name) already exists, in
  // which case nothing changes. Returns the job's id in both cases.
  [[nodiscard]] std::expected<std::int64_t, StoreError> enqueue_upload(const NewUpload& upload,
                                                                       std::int64_t now_ms) const;
  // Enqueues every upload as enqueue_upload does, all in one transaction (BEGIN IMMEDIATE):
  // either every record is enqueued or, on failure, none is. Returns the job ids in the
  // order of `uploads`.
  [[nodiscard]] std::expected<std::vector<std::int64_t>, StoreError> enqueue_uploads(
      std::span<const NewUpload> uploads, std::int64_t now_ms) const;
  // Under the write lock: takes the due pending job (next_attempt_ms <= now) with the
  // smallest next_attempt_ms, then smallest id, and marks it uploading. Returns it with
  // status Uploading, or nullopt when nothing is due. Never leaves a transaction open.
  [[nodiscard]] std::expected<std::optional<UploadJob>, StoreError> claim_next_upload(
      std::int64_t now_ms) const;
  // Records the job's multipart upload id. This and the settling operations below
  // (mark_upload_done, defer_upload, fail_upload) are single statements by id: an unknown id
  // changes nothing and succeeds.
  [[nodiscard]] std::expected<void, StoreError> set_upload_id(std::int64_t job_id,
                                                              std::string_view upload_id,
                                                              std::int64_t now_ms) const;
  // For a multipart upload that was aborted: in one transaction clears the job's upload id
  // (setting updated_at_ms) and deletes its recorded parts, so the job's next attempt starts
  // a new upload. Leaves status and attempts alone; an unknown id changes nothing and
  // succeeds.
  [[nodiscard]] std::expected<void, StoreError> forget_upload(std::int64_t job_id,
                                                              std::int64_t now_ms) const;
  // Records (or replaces) a part's ETag. Fails with SQLite's foreign-key error for a job id
  // that does not exist.
  [[nodiscard]] std::expected<void, StoreError> record_uploaded_part(std::int64_t job_id,
                                                                     std::uint32_t part_number,
                                                                     std::string_view etag) const;
  // The job's recorded parts, ascending part number. A stored part number outside the
  // unsigned 32-bit range fails the call rather than naming another part.
  [[nodiscard]] std::expected<std::vector<UploadedPart>, StoreError> uploaded_parts(
      std::int64_t job_id) const;
  // Done (final), with no last error.
  [[nodiscard]] std::expected<void, StoreError> mark_upload_done(std::int64_t job_id,
                                                                 std::int64_t now_ms) const;
  // Back to pending with attempts + 1, due at next_attempt_ms; `error` is stored as given.
  [[nodiscard]] std::expected<void, StoreError> defer_upload(std::int64_t job_id,
                                                             std::string_view error,
                                                             std::int64_t next_attempt_ms,
                                                             std::int64_t now_ms) const;
  // Failed with attempts + 1; waits for retry_failed_for_session.
  [[nodiscard]] std::expected<void, StoreError> fail_upload(std::int64_t job_id,
                                                            std::string_view error,
                                                            std::int64_t now_ms) const;
  // Every uploading job back to pending (due at its unchanged next_attempt_ms); returns
  // how many changed.
  [[nodiscard]] std::expected<std::uint64_t, StoreError> requeue_stuck_uploads(
      std::int64_t now_ms) const;
  // The session's failed jobs back to fresh pending jobs (attempts 0, no error, due at
  // once), keeping their upload id and parts; returns how many changed.
  [[nodiscard]] std::expected<std::uint64_t, StoreError> retry_failed_for_session(
      std::string_view session_id) const;
  // How many of the session's jobs are failed (0 for a session without jobs).
  [[nodiscard]] std::expected<std::int64_t, StoreError> failed_uploads_for_session(
      std::string_view session_id) const;
  // Jobs not done: pending, uploading and failed.
  [[nodiscard]] std::expected<std::int64_t, StoreError> unfinished_uploads_for_session(
      std::string_view session_id) const;
  // For every session that has jobs, the counts failed_uploads_for_session and
  // unfinished_uploads_for_session give, in session id order; sessions without jobs are absent.
  // One pass over the jobs, where asking per session would scan every job of the status asked
  // about once per session.
  [[nodiscard]] std::expected<std::vector<SessionUploadCounts>, StoreError>
  upload_counts_by_session() const;
  // (file_name, local_path) of the session's done jobs in job id order.
  [[nodiscard]] std::expected<std::vector<CompletedUpload>, StoreError> completed_upload_paths(
      std::string_view session_id) const;
  // Ids of the sessions not marked uploaded that have upload jobs, every one of them done,
  // in id order: sessions whose last job finished but which were never settled.
  [[nodiscard]] std::expected<std::vector<std::string>, StoreError> finished_unsettled_sessions()
      const;

  // --- Health ------------------------------------------------------------------------

  // Reads the whole database file and checks its structure (SQLite's quick check), writing
  // nothing: a file cut short or damaged in place fails with Corrupt naming the first problem,
  // or with Sqlite when SQLite cannot even read it ("database disk image is malformed").
  [[nodiscard]] std::expected<void, StoreError> check_integrity() const;

  // A number that differs from the one this connection read last time when another
  // connection committed a change to the file since (SQLite's data_version); what this
  // connection writes itself does not change it. Lets a reader that keeps its connection skip
  // queries when nothing changed.
  [[nodiscard]] std::expected<std::int64_t, StoreError> data_version() const;

 private:
  explicit Store(sqlite::Connection conn) noexcept : conn_(std::move(conn)) {}
  [[nodiscard]] static std::expected<void, StoreError> migrate(const sqlite::Connection& conn);

  sqlite::Connection conn_;
};

}  // namespace qv_store
