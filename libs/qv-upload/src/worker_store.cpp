#include <sqlite3.h>

#include "qv_upload/worker.hpp"

namespace qv_upload::worker {
namespace {

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Binds the integers in order and runs the statement to its end; SQLITE_DONE on success.
  int run(std::initializer_list<std::int64_t> values) {
    if (rc_ != SQLITE_OK) return rc_;
    int index = 1;
    for (const auto v : values) {
      if (const int rc = sqlite3_bind_int64(stmt_, index++, v); rc != SQLITE_OK) return rc;
    }
    return sqlite3_step(stmt_);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

qv_store::StoreError error_of(sqlite3* db, int rc) {
  return qv_store::StoreError::sqlite(
      sqlite3_extended_errcode(db) != 0 ? sqlite3_extended_errcode(db) : rc, sqlite3_errmsg(db));
}

}  // namespace

std::expected<WorkerStore, qv_store::StoreError> WorkerStore::open(
    const std::filesystem::path& path) {
  auto conn = qv_store::sqlite::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* raw = conn->get();
  auto store = qv_store::Store::from_conn(std::move(*conn));
  if (!store) return std::unexpected(store.error());
  return WorkerStore(std::move(*store), raw);
}

std::expected<void, qv_store::StoreError> WorkerStore::forget_upload(std::int64_t job_id,
                                                                     std::int64_t now_ms) const {
  auto* db = static_cast<sqlite3*>(raw_);
  if (const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    return std::unexpected(error_of(db, rc));
  }
  const auto fail = [&](int rc) {
    auto error = error_of(db, rc);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);  // its own error changes nothing
    return std::unexpected(std::move(error));
  };
  {
    Statement clear(db,
                    "UPDATE upload_jobs SET upload_id = NULL, updated_at_ms = ?2 WHERE id = ?1");
    if (const int rc = clear.run({job_id, now_ms}); rc != SQLITE_DONE) return fail(rc);
    Statement parts(db, "DELETE FROM upload_job_parts WHERE job_id = ?1");
    if (const int rc = parts.run({job_id}); rc != SQLITE_DONE) return fail(rc);
  }
  if (const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return fail(rc);
  }
  return {};
}

}  // namespace qv_upload::worker
