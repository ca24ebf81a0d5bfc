#include "qv_store/store.hpp"

#include <sqlite3.h>

#include <span>
#include <utility>

#include "qv_schema/json.hpp"
#include "qv_support/try.hpp"
#include "qv_support/utf8.hpp"
#include "statement.hpp"

namespace qv_store {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

constexpr std::string_view kVersion1Batch =
    "CREATE TABLE user_profile ("
    " id TEXT PRIMARY KEY,"
    " email TEXT NOT NULL,"
    " name TEXT);"
    "CREATE TABLE sessions ("
    " id TEXT PRIMARY KEY,"
    " task_instruction TEXT NOT NULL,"
    " target_app TEXT,"
    " os TEXT NOT NULL,"
    " created_at_ms INTEGER NOT NULL,"
    " state TEXT NOT NULL,"
    " duration_ms INTEGER NOT NULL DEFAULT 0,"
    " uploaded INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE settings ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL);"
    "PRAGMA user_version = 1;";

constexpr std::string_view kVersion2Batch =
    "CREATE TABLE upload_jobs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " session_id TEXT NOT NULL,"
    " file_name TEXT NOT NULL,"
    " key TEXT NOT NULL,"
    " local_path TEXT NOT NULL,"
    " total_bytes INTEGER NOT NULL,"
    " part_size INTEGER NOT NULL,"
    " upload_id TEXT,"
    " status TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT,"
    " next_attempt_ms INTEGER NOT NULL DEFAULT 0,"
    " created_at_ms INTEGER NOT NULL,"
    " updated_at_ms INTEGER NOT NULL,"
    " UNIQUE (session_id, file_name));"
    "CREATE TABLE upload_job_parts ("
    " job_id INTEGER NOT NULL REFERENCES upload_jobs(id) ON DELETE CASCADE,"
    " part_number INTEGER NOT NULL,"
    " etag TEXT NOT NULL,"
    " PRIMARY KEY (job_id, part_number));"
    "CREATE INDEX idx_upload_jobs_claim ON upload_jobs(status, next_attempt_ms);"
    "PRAGMA user_version = 2;";

std::expected<std::int64_t, StoreError> read_user_version(const Connection& conn) {
  QV_TRY_ASSIGN(auto stmt, Statement::prepare(conn, "PRAGMA user_version"));
  QV_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return 0;
  return stmt.column_int64(0);
}

// Prepares `sql`, lets `bind` fill its parameters and runs it to the end.
template <typename Bind>
std::expected<void, StoreError> run(const Connection& conn, std::string_view sql, Bind&& bind) {
  QV_TRY_ASSIGN(auto stmt, Statement::prepare(conn, sql));
  QV_TRY(bind(stmt));
  return stmt.run();
}

// Runs `sql` and returns how many rows it changed.
template <typename Bind>
std::expected<std::uint64_t, StoreError> run_counting(const Connection& conn, std::string_view sql,
                                                      Bind&& bind) {
  QV_TRY(run(conn, sql, std::forward<Bind>(bind)));
  return static_cast<std::uint64_t>(sqlite3_changes64(conn.get()));
}

std::expected<std::int64_t, StoreError> count_for_session(const Connection& conn,
                                                          std::string_view sql,
                                                          std::string_view session_id) {
  QV_TRY_ASSIGN(auto stmt, Statement::prepare(conn, sql));
  QV_TRY(stmt.bind_text(1, session_id));
  QV_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return 0;
  return stmt.column_int64(0);
}

// Inserts the upload as a pending job unless (session_id, file_name) already exists, and
// returns the id of the job with that pair, new or existing. Runs inside the caller's
// transaction.
std::expected<std::int64_t, StoreError> insert_upload(const Connection& conn,
                                                      const NewUpload& upload,
                                                      std::int64_t now_ms) {
  QV_TRY(run(conn,
             "INSERT OR IGNORE INTO upload_jobs (session_id, file_name, key, local_path, "
             "total_bytes, part_size, status, attempts, next_attempt_ms, created_at_ms, "
             "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', 0, 0, ?7, ?7)",
             [&](Statement& stmt) -> std::expected<void, StoreError> {
               QV_TRY(stmt.bind_text(1, upload.session_id));
               QV_TRY(stmt.bind_text(2, upload.file_name));
               QV_TRY(stmt.bind_text(3, upload.key));
               QV_TRY(stmt.bind_text(4, upload.local_path));
               QV_TRY(stmt.bind_int64(5, upload.total_bytes));
               QV_TRY(stmt.bind_int64(6, upload.part_size));
               return stmt.bind_int64(7, now_ms);
             }));
  QV_TRY_ASSIGN(auto select,
                Statement::prepare(
                    conn, "SELECT id FROM upload_jobs WHERE session_id = ?1 AND file_name = ?2"));
  QV_TRY(select.bind_text(1, upload.session_id));
  QV_TRY(select.bind_text(2, upload.file_name));
  QV_TRY_ASSIGN(bool row, select.step());
  if (!row) {
    // Only possible if the insert was ignored for a reason other than the unique pair.
    return std::unexpected(StoreError::database("enqueued job not found"));
  }
  return select.column_int64(0);
}

std::expected<SessionRecord, StoreError> read_session(const Statement& stmt) {
  SessionRecord record;
  QV_TRY_ASSIGN(record.id, stmt.column_text(0));
  QV_TRY_ASSIGN(record.task_instruction, stmt.column_text(1));
  QV_TRY_ASSIGN(record.target_app, stmt.column_optional_text(2));
  QV_TRY_ASSIGN(std::string os, stmt.column_text(3));
  QV_TRY_ASSIGN(record.created_at_ms, stmt.column_int64(4));
  QV_TRY_ASSIGN(record.state, stmt.column_text(5));
  QV_TRY_ASSIGN(record.duration_ms, stmt.column_int64(6));
  QV_TRY_ASSIGN(std::int64_t uploaded, stmt.column_int64(7));
  const auto parsed = qv_schema::metadata::os_from_string(os);
  if (!parsed) return std::unexpected(StoreError::corrupt("unknown os " + quote(os)));
  record.os = *parsed;
  record.uploaded = uploaded != 0;
  return record;
}

std::expected<UploadJob, StoreError> read_job(const Statement& stmt) {
  UploadJob job;
  QV_TRY_ASSIGN(job.id, stmt.column_int64(0));
  QV_TRY_ASSIGN(job.session_id, stmt.column_text(1));
  QV_TRY_ASSIGN(job.file_name, stmt.column_text(2));
  QV_TRY_ASSIGN(job.key, stmt.column_text(3));
  QV_TRY_ASSIGN(job.local_path, stmt.column_text(4));
  QV_TRY_ASSIGN(job.total_bytes, stmt.column_int64(5));
  QV_TRY_ASSIGN(job.part_size, stmt.column_int64(6));
  QV_TRY_ASSIGN(job.upload_id, stmt.column_optional_text(7));
  QV_TRY_ASSIGN(std::string status, stmt.column_text(8));
  auto parsed = upload_status_from_str(status);
  if (!parsed) return std::unexpected(StoreError::conversion(8, std::move(parsed.error())));
  job.status = *parsed;
  QV_TRY_ASSIGN(job.attempts, stmt.column_int64(9));
  QV_TRY_ASSIGN(job.last_error, stmt.column_optional_text(10));
  QV_TRY_ASSIGN(job.next_attempt_ms, stmt.column_int64(11));
  return job;
}

}  // namespace

std::expected<Store, StoreError> Store::open(const std::filesystem::path& path) {
  QV_TRY_ASSIGN(auto conn, Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                      SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  return from_conn(std::move(conn));
}

std::expected<Store, StoreError> Store::from_conn(Connection conn) {
  sqlite3_extended_result_codes(conn.get(), 1);
  sqlite3_busy_timeout(conn.get(), 5000);
  QV_TRY(conn.exec("PRAGMA foreign_keys = ON"));
  QV_TRY(migrate(conn));
  return Store(std::move(conn));
}

std::expected<void, StoreError> Store::migrate(const Connection& conn) {
  // Each batch runs under the write lock and re-reads the version inside it: a crash
  // mid-batch leaves the file as it was, and of two first opens only one migrates.
  for (;;) {
    QV_TRY_ASSIGN(std::int64_t version, read_user_version(conn));
    if (version >= kSchemaVersion) return {};
    QV_TRY_ASSIGN(auto tx, Transaction::begin(conn, Transaction::Mode::Immediate));
    QV_TRY_ASSIGN(version, read_user_version(conn));
    if (version >= kSchemaVersion) return tx.commit();
    QV_TRY(conn.exec(version <= 0 ? kVersion1Batch : kVersion2Batch));
    QV_TRY(tx.commit());
  }
}

// --- Sessions ---------------------------------------------------------------------------

std::expected<void, StoreError> Store::upsert_session(const SessionRecord& record) const {
  return run(conn_,
             "INSERT OR REPLACE INTO sessions (id, task_instruction, target_app, os, "
             "created_at_ms, state, duration_ms, uploaded) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
             [&](Statement& stmt) -> std::expected<void, StoreError> {
               QV_TRY(stmt.bind_text(1, record.id));
               QV_TRY(stmt.bind_text(2, record.task_instruction));
               QV_TRY(stmt.bind_optional_text(3, record.target_app));
               QV_TRY(stmt.bind_text(4, qv_schema::metadata::to_string(record.os)));
               QV_TRY(stmt.bind_int64(5, record.created_at_ms));
               QV_TRY(stmt.bind_text(6, record.state));
               QV_TRY(stmt.bind_int64(7, record.duration_ms));
               return stmt.bind_int64(8, record.uploaded ? 1 : 0);
             });
}

std::expected<std::vector<SessionRecord>, StoreError> Store::list_sessions() const {
  QV_TRY_ASSIGN(auto stmt, Statement::prepare(conn_,
                                              "SELECT id, task_instruction, target_app, os, "
                                              "created_at_ms, state, duration_ms, uploaded "
                                              "FROM sessions ORDER BY created_at_ms DESC"));
  std::vector<SessionRecord> records;
  for (;;) {
    QV_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return records;
    QV_TRY_ASSIGN(auto record, read_session(stmt));
    records.push_back(std::move(record));
  }
}

std::expected<void, StoreError> Store::mark_session_uploaded(std::string_view session_id) const {
  return run(conn_, "UPDATE sessions SET uploaded = 1 WHERE id = ?1",
             [&](Statement& stmt) { return stmt.bind_text(1, session_id); });
}

// --- User profile -----------------------------------------------------------------------

std::expected<std::optional<qv_schema::user::UserProfile>, StoreError> Store::user_profile() const {
  QV_TRY_ASSIGN(auto stmt,
                Statement::prepare(conn_, "SELECT id, email, name FROM user_profile LIMIT 1"));
  QV_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::nullopt;
  qv_schema::user::UserProfile profile;
  QV_TRY_ASSIGN(profile.id, stmt.column_text(0));
  QV_TRY_ASSIGN(profile.email, stmt.column_text(1));
  QV_TRY_ASSIGN(profile.name, stmt.column_optional_text(2));
  return profile;
}

std::expected<void, StoreError> Store::set_user_profile(
    const qv_schema::user::UserProfile& profile) const {
  QV_TRY_ASSIGN(auto tx, Transaction::begin(conn_, Transaction::Mode::Deferred));
  QV_TRY(run(conn_, "DELETE FROM user_profile",
             [](Statement&) -> std::expected<void, StoreError> { return {}; }));
  QV_TRY(run(conn_, "INSERT INTO user_profile (id, email, name) VALUES (?1, ?2, ?3)",
             [&](Statement& stmt) -> std::expected<void, StoreError> {
               QV_TRY(stmt.bind_text(1, profile.id));
               QV_TRY(stmt.bind_text(2, profile.email));
               return stmt.bind_optional_text(3, profile.name);
             }));
  return tx.commit();
}

// --- Settings ---------------------------------------------------------------------------

std::expected<void, StoreError> Store::set_setting(std::string_view key,
                                                   std::string_view value) const {
  // Refused rather than written with U+FFFD: the caller would read back another text.
  if (!qv_support::utf8::is_valid(value)) {
    return std::unexpected(StoreError::json("the value is not valid UTF-8"));
  }
  std::string encoded;
  qv_schema::json::append_string(encoded, value);
  return run(conn_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",
             [&](Statement& stmt) -> std::expected<void, StoreError> {
               QV_TRY(stmt.bind_text(1, key));
               return stmt.bind_text(2, encoded);
             });
}

std::expected<std::optional<std::string>, StoreError> Store::setting(std::string_view key) const {
  QV_TRY_ASSIGN(auto stmt, Statement::prepare(conn_, "SELECT value FROM settings WHERE key = ?1"));
  QV_TRY(stmt.bind_text(1, key));
  QV_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::nullopt;
  QV_TRY_ASSIGN(std::string text, stmt.column_text(0));
  auto value = qv_schema::json::parse(text);
  if (!value) return std::unexpected(StoreError::json(value.error().to_string()));
  const std::string* decoded = value->as_string();
  if (decoded == nullptr) return std::unexpected(StoreError::json("expected a JSON string"));
  return *decoded;
}

// --- Upload job queue -------------------------------------------------------------------

std::expected<std::int64_t, StoreError> Store::enqueue_upload(const NewUpload& upload,
                                                              std::int64_t now_ms) const {
  QV_TRY_ASSIGN(auto tx, Transaction::begin(conn_, Transaction::Mode::Deferred));
  QV_TRY_ASSIGN(std::int64_t id, insert_upload(conn_, upload, now_ms));
  QV_TRY(tx.commit());
  return id;
}

std::expected<std::vector<std::int64_t>, StoreError> Store::enqueue_uploads(
    std::span<const NewUpload> uploads, std::int64_t now_ms) const {
  // The write lock from the start: the batch is all writes, and taking it up front means a
  // busy database is waited for once instead of failing part way through.
  QV_TRY_ASSIGN(auto tx, Transaction::begin(conn_, Transaction::Mode::Immediate));
  std::vector<std::int64_t> ids;
  ids.reserve(uploads.size());
  for (const auto& upload : uploads) {
    QV_TRY_ASSIGN(std::int64_t id, insert_upload(conn_, upload, now_ms));
    ids.push_back(id);
  }
  QV_TRY(tx.commit());
  return ids;
}

std::expected<std::optional<UploadJob>, StoreError> Store::claim_next_upload(
    std::int64_t now_ms) const {
  QV_TRY_ASSIGN(auto tx, Transaction::begin(conn_, Transaction::Mode::Immediate));
  std::optional<UploadJob> job;
  {
    QV_TRY_ASSIGN(
        auto select,
        Statement::prepare(conn_,
                           "SELECT id, session_id, file_name, key, local_path, total_bytes, "
                           "part_size, upload_id, status, attempts, last_error, next_attempt_ms "
                           "FROM upload_jobs WHERE status = 'pending' AND next_attempt_ms <= ?1 "
                           "ORDER BY next_attempt_ms, id LIMIT 1"));
    QV_TRY(select.bind_int64(1, now_ms));
    QV_TRY_ASSIGN(bool row, select.step());
    if (row) {
      QV_TRY_ASSIGN(job, read_job(select));
    }
  }  // the select is finalised before the update and the commit
  if (job) {
    QV_TRY(run(conn_,
               "UPDATE upload_jobs SET status = 'uploading', updated_at_ms = ?2 "
               "WHERE id = ?1",
               [&](Statement& stmt) -> std::expected<void, StoreError> {
                 QV_TRY(stmt.bind_int64(1, job->id));
                 return stmt.bind_int64(2, now_ms);
               }));
    job->status = UploadStatus::Uploading;
  }
  QV_TRY(tx.commit());
  return job;
}

std::expected<void, StoreError> Store::set_upload_id(std::int64_t job_id,
                                                     std::string_view upload_id,
                                                     std::int64_t now_ms) const {
  return run(conn_, "UPDATE upload_jobs SET upload_id = ?2, updated_at_ms = ?3 WHERE id = ?1",
             [&](Statement& stmt) -> std::expected<void, StoreError> {
               QV_TRY(stmt.bind_int64(1, job_id));
               QV_TRY(stmt.bind_text(2, upload_id));
               return stmt.bind_int64(3, now_ms);
             });
}

std::expected<void, StoreError> Store::forget_upload(std::int64_t job_id,
                                                     std::int64_t now_ms) const {
  QV_TRY_ASSIGN(auto tx, Transaction::begin(conn_, Transaction::Mode::Immediate));
  QV_TRY(run(conn_, "UPDATE upload_jobs SET upload_id = NULL, updated_at_ms = ?2 WHERE id = ?1",
             [&](Statement& stmt) -> std::expected<void, StoreError> {
               QV_TRY(stmt.bind_int64(1, job_id));
               return stmt.bind_int64(2, now_ms);
             }));
  QV_TRY(run(conn_, "DELETE FROM upload_job_parts WHERE job_id = ?1",
             [&](Statement& stmt) { return stmt.bind_int64(1, job_id); }));
  return tx.commit();
}

std::expected<void, StoreError> Store::record_uploaded_part(std::int64_t job_id,
                                                            std::uint32_t part_number,
                                                            std::string_view etag) const {
  return run(conn_,
             "INSERT OR REPLACE INTO upload_job_parts (job_id, part_number, etag) "
             "VALUES (?1, ?2, ?3)",
             [&](Statement& stmt) -> std::expected<void, StoreError> {
               QV_TRY(stmt.bind_int64(1, job_id));
               QV_TRY(stmt.bind_int64(2, static_cast<std::int64_t>(part_number)));
               return stmt.bind_text(3, etag);
             });
}

std::expected<std::vector<UploadedPart>, StoreError> Store::uploaded_parts(
    std::int64_t job_id) const {
  QV_TRY_ASSIGN(auto stmt, Statement::prepare(conn_,
                                              "SELECT part_number, etag FROM upload_job_parts "
                                              "WHERE job_id = ?1 ORDER BY part_number"));
  QV_TRY(stmt.bind_int64(1, job_id));
  std::vector<UploadedPart> parts;
  for (;;) {
    QV_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return parts;
    QV_TRY_ASSIGN(std::int64_t number, stmt.column_int64(0));
    // Truncating an out-of-range number would name a different part.
    if (number < 0 || number > static_cast<std::int64_t>(UINT32_MAX)) {
      return std::unexpected(StoreError::database("column 0 holds " + std::to_string(number) +
                                                  ", which is not a part number"));
    }
    QV_TRY_ASSIGN(std::string etag, stmt.column_text(1));
    parts.push_back({static_cast<std::uint32_t>(number), std::move(etag)});
  }
}

std::expected<void, StoreError> Store::mark_upload_done(std::int64_t job_id,
                                                        std::int64_t now_ms) const {
  return run(conn_,
             "UPDATE upload_jobs SET status = 'done', last_error = NULL, updated_at_ms = ?2 "
             "WHERE id = ?1",
             [&](Statement& stmt) -> std::expected<void, StoreError> {
               QV_TRY(stmt.bind_int64(1, job_id));
               return stmt.bind_int64(2, now_ms);
             });
}

std::expected<void, StoreError> Store::defer_upload(std::int64_t job_id, std::string_view error,
                                                    std::int64_t next_attempt_ms,
                                                    std::int64_t now_ms) const {
  return run(conn_,
             "UPDATE upload_jobs SET status = 'pending', attempts = attempts + 1, "
             "last_error = ?2, next_attempt_ms = ?3, updated_at_ms = ?4 WHERE id = ?1",
             [&](Statement& stmt) -> std::expected<void, StoreError> {
               QV_TRY(stmt.bind_int64(1, job_id));
               QV_TRY(stmt.bind_text(2, error));
               QV_TRY(stmt.bind_int64(3, next_attempt_ms));
               return stmt.bind_int64(4, now_ms);
             });
}

std::expected<void, StoreError> Store::fail_upload(std::int64_t job_id, std::string_view error,
                                                   std::int64_t now_ms) const {
  return run(conn_,
             "UPDATE upload_jobs SET status = 'failed', attempts = attempts + 1, "
             "last_error = ?2, updated_at_ms = ?3 WHERE id = ?1",
             [&](Statement& stmt) -> std::expected<void, StoreError> {
               QV_TRY(stmt.bind_int64(1, job_id));
               QV_TRY(stmt.bind_text(2, error));
               return stmt.bind_int64(3, now_ms);
             });
}

std::expected<std::uint64_t, StoreError> Store::requeue_stuck_uploads(std::int64_t now_ms) const {
  return run_counting(conn_,
                      "UPDATE upload_jobs SET status = 'pending', updated_at_ms = ?1 "
                      "WHERE status = 'uploading'",
                      [&](Statement& stmt) { return stmt.bind_int64(1, now_ms); });
}

std::expected<std::uint64_t, StoreError> Store::retry_failed_for_session(
    std::string_view session_id) const {
  return run_counting(conn_,
                      "UPDATE upload_jobs SET status = 'pending', attempts = 0, last_error = NULL, "
                      "next_attempt_ms = 0 WHERE session_id = ?1 AND status = 'failed'",
                      [&](Statement& stmt) { return stmt.bind_text(1, session_id); });
}

std::expected<std::int64_t, StoreError> Store::failed_uploads_for_session(
    std::string_view session_id) const {
  return count_for_session(
      conn_, "SELECT COUNT(*) FROM upload_jobs WHERE session_id = ?1 AND status = 'failed'",
      session_id);
}

std::expected<std::int64_t, StoreError> Store::unfinished_uploads_for_session(
    std::string_view session_id) const {
  return count_for_session(
      conn_, "SELECT COUNT(*) FROM upload_jobs WHERE session_id = ?1 AND status != 'done'",
      session_id);
}

std::expected<std::vector<SessionUploadCounts>, StoreError> Store::upload_counts_by_session()
    const {
  QV_TRY_ASSIGN(auto stmt, Statement::prepare(conn_,
                                              "SELECT session_id, "
                                              "SUM(status = 'failed'), SUM(status != 'done') "
                                              "FROM upload_jobs GROUP BY session_id "
                                              "ORDER BY session_id"));
  std::vector<SessionUploadCounts> counts;
  for (;;) {
    QV_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return counts;
    SessionUploadCounts one;
    QV_TRY_ASSIGN(one.session_id, stmt.column_text(0));
    QV_TRY_ASSIGN(one.failed, stmt.column_int64(1));
    QV_TRY_ASSIGN(one.unfinished, stmt.column_int64(2));
    counts.push_back(std::move(one));
  }
}

std::expected<std::vector<CompletedUpload>, StoreError> Store::completed_upload_paths(
    std::string_view session_id) const {
  QV_TRY_ASSIGN(auto stmt, Statement::prepare(conn_,
                                              "SELECT file_name, local_path FROM upload_jobs "
                                              "WHERE session_id = ?1 AND status = 'done' "
                                              "ORDER BY id"));
  QV_TRY(stmt.bind_text(1, session_id));
  std::vector<CompletedUpload> paths;
  for (;;) {
    QV_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return paths;
    CompletedUpload done;
    QV_TRY_ASSIGN(done.file_name, stmt.column_text(0));
    QV_TRY_ASSIGN(done.local_path, stmt.column_text(1));
    paths.push_back(std::move(done));
  }
}

std::expected<std::vector<std::string>, StoreError> Store::finished_unsettled_sessions() const {
  QV_TRY_ASSIGN(auto stmt, Statement::prepare(conn_,
                                              "SELECT s.id FROM sessions s WHERE s.uploaded = 0 "
                                              "AND EXISTS (SELECT 1 FROM upload_jobs j WHERE "
                                              "j.session_id = s.id) "
                                              "AND NOT EXISTS (SELECT 1 FROM upload_jobs j WHERE "
                                              "j.session_id = s.id AND j.status != 'done') "
                                              "ORDER BY s.id"));
  std::vector<std::string> ids;
  for (;;) {
    QV_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return ids;
    QV_TRY_ASSIGN(std::string id, stmt.column_text(0));
    ids.push_back(std::move(id));
  }
}

std::expected<void, StoreError> Store::check_integrity() const {
  QV_TRY_ASSIGN(auto stmt, Statement::prepare(conn_, "PRAGMA quick_check(1)"));
  QV_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::unexpected(StoreError::corrupt("the integrity check gave no answer"));
  QV_TRY_ASSIGN(std::string verdict, stmt.column_text(0));
  if (verdict != "ok") return std::unexpected(StoreError::corrupt(verdict));
  return {};
}

std::expected<std::int64_t, StoreError> Store::data_version() const {
  QV_TRY_ASSIGN(auto stmt, Statement::prepare(conn_, "PRAGMA data_version"));
  QV_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::unexpected(StoreError::corrupt("data_version gave no answer"));
  return stmt.column_int64(0);
}

}  // namespace qv_store
