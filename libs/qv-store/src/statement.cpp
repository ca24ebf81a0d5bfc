#include "statement.hpp"

#include <fmt/format.h>

#include <utility>

#include "qv_support/try.hpp"
#include "qv_support/utf8.hpp"

namespace qv_store::sqlite {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

StoreError wrong_type(int column, const char* expected, int found) {
  return StoreError::database(fmt::format("column {} holds {} where {} was expected", column,
                                          storage_class_name(found), expected));
}

}  // namespace

namespace {
// The store runs a few dozen distinct statements; anything beyond is prepared per call.
constexpr std::size_t kCacheCapacity = 64;
}  // namespace

std::expected<Statement, StoreError> Statement::prepare(const Connection& conn,
                                                        std::string_view sql) {
  for (auto& entry : conn.cache_) {
    if (!entry->in_use && entry->sql == sql) {
      entry->in_use = true;
      return Statement(entry->stmt, entry.get());
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(conn.get(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(conn.error(rc));
  }
  if (conn.cache_.size() >= kCacheCapacity) return Statement(stmt, nullptr);
  auto& entry = conn.cache_.emplace_back(
      std::make_unique<Connection::CachedStatement>(std::string(sql), stmt, true));
  return Statement(stmt, entry.get());
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), cached_(std::exchange(other.cached_, nullptr)) {}

Statement::~Statement() {
  if (cached_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Its result was already reported by step(); the reset only ends the statement.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  cached_->in_use = false;
}

StoreError Statement::error(int rc) const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  return StoreError::sqlite(rc, sqlite3_errmsg(db));
}

std::expected<void, StoreError> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, StoreError> Statement::bind_text(int index, std::string_view value) {
  if (!qv_support::utf8::is_valid(value)) {
    return std::unexpected(
        StoreError::database(fmt::format("parameter ?{} is not valid UTF-8", index)));
  }
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  const int rc =
      sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, StoreError> Statement::bind_optional_text(
    int index, const std::optional<std::string>& value) {
  if (value) return bind_text(index, *value);
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<bool, StoreError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

std::expected<void, StoreError> Statement::run() {
  for (;;) {
    QV_TRY_ASSIGN(auto row, step());
    if (!row) return {};
  }
}

std::expected<std::int64_t, StoreError> Statement::column_int64(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) return std::unexpected(wrong_type(column, "integer", type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

std::expected<std::string, StoreError> Statement::column_text(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return std::unexpected(wrong_type(column, "text", type));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) {
    if (sqlite3_errcode(sqlite3_db_handle(stmt_)) == SQLITE_NOMEM) {
      return std::unexpected(StoreError::sqlite(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)));
    }
    return std::string();
  }
  std::string text(data, static_cast<std::size_t>(size));
  if (!qv_support::utf8::is_valid(text)) {
    return std::unexpected(
        StoreError::database(fmt::format("column {} holds text that is not valid UTF-8", column)));
  }
  return text;
}

std::expected<std::optional<std::string>, StoreError> Statement::column_optional_text(
    int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return column_text(column);
}

namespace {
std::expected<void, StoreError> run_statement(const Connection& conn, std::string_view sql) {
  QV_TRY_ASSIGN(auto stmt, Statement::prepare(conn, sql));
  return stmt.run();
}
}  // namespace

std::expected<Transaction, StoreError> Transaction::begin(const Connection& conn, Mode mode) {
  QV_TRY(run_statement(conn, mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  // SQLite may already have rolled back by itself (after some I/O and busy errors).
  if (conn_ != nullptr && sqlite3_get_autocommit(conn_->get()) == 0) {
    (void)run_statement(*conn_, "ROLLBACK");
  }
}

std::expected<void, StoreError> Transaction::commit() {
  auto committed = run_statement(*conn_, "COMMIT");
  if (!committed) return committed;
  conn_ = nullptr;
  return {};
}

}  // namespace qv_store::sqlite
