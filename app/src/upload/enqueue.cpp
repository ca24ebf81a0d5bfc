#include <sqlite3.h>

#include "quen_lo_app_lib/upload.hpp"
#include "qv_store/connection.hpp"
#include "qv_store/store.hpp"

namespace quen_lo_app_lib::upload {
namespace {

qv_store::StoreError error_of(sqlite3* db) {
  return qv_store::StoreError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt); }
};

bool bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
  return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK;
}

// The store's enqueue statements, run for every record inside one transaction.
std::expected<std::int64_t, qv_store::StoreError> insert(sqlite3* db, sqlite3_stmt* insert_stmt,
                                                         sqlite3_stmt* select_stmt,
                                                         const qv_store::NewUpload& r,
                                                         std::int64_t now_ms) {
  sqlite3_reset(insert_stmt);
  sqlite3_clear_bindings(insert_stmt);
  const bool bound = bind_text(insert_stmt, 1, r.session_id) &&
                     bind_text(insert_stmt, 2, r.file_name) && bind_text(insert_stmt, 3, r.key) &&
                     bind_text(insert_stmt, 4, r.local_path) &&
                     sqlite3_bind_int64(insert_stmt, 5, r.total_bytes) == SQLITE_OK &&
                     sqlite3_bind_int64(insert_stmt, 6, r.part_size) == SQLITE_OK &&
                     sqlite3_bind_int64(insert_stmt, 7, now_ms) == SQLITE_OK;
  if (!bound || sqlite3_step(insert_stmt) != SQLITE_DONE) return std::unexpected(error_of(db));
  sqlite3_reset(select_stmt);
  if (!bind_text(select_stmt, 1, r.session_id) || !bind_text(select_stmt, 2, r.file_name) ||
      sqlite3_step(select_stmt) != SQLITE_ROW) {
    return std::unexpected(error_of(db));
  }
  return sqlite3_column_int64(select_stmt, 0);
}

}  // namespace

std::expected<std::vector<std::int64_t>, qv_store::StoreError> enqueue_session_uploads(
    const std::filesystem::path& db_path, std::span<const qv_store::NewUpload> records,
    std::int64_t now_ms) {
  auto conn = qv_store::sqlite::Connection::open(
      db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  // Through the store so the connection gets its settings (busy time-out, foreign keys) and
  // the schema exists.
  auto store = qv_store::Store::from_conn(std::move(*conn));
  if (!store) return std::unexpected(store.error());

  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(error_of(db));
  }
  std::vector<std::int64_t> ids;
  auto result = [&]() -> std::expected<void, qv_store::StoreError> {
    Statement insert_stmt;
    Statement select_stmt;
    if (sqlite3_prepare_v2(
            db,
            "INSERT OR IGNORE INTO upload_jobs (session_id, file_name, key, local_path, "
            "total_bytes, part_size, status, attempts, next_attempt_ms, created_at_ms, "
            "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', 0, 0, ?7, ?7)",
            -1, &insert_stmt.stmt, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db,
                           "SELECT id FROM upload_jobs WHERE session_id = ?1 AND file_name = ?2",
                           -1, &select_stmt.stmt, nullptr) != SQLITE_OK) {
      return std::unexpected(error_of(db));
    }
    for (const auto& record : records) {
      auto id = insert(db, insert_stmt.stmt, select_stmt.stmt, record, now_ms);
      if (!id) return std::unexpected(id.error());
      ids.push_back(*id);
    }
    return {};
  }();
  if (result && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return ids;
  auto error = result ? error_of(db) : result.error();
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);  // its own error changes nothing
  return std::unexpected(std::move(error));
}

}  // namespace quen_lo_app_lib::upload
