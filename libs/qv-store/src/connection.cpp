#include "qv_store/connection.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

namespace qv_store::sqlite {

std::expected<Connection, StoreError> Connection::open(const std::filesystem::path& path,
                                                       int flags) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(StoreError::database("file name contains a NUL byte: " + quote(name)));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  Connection conn(db);  // a handle comes back even on failure and must be closed
  if (rc != SQLITE_OK) {
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return std::unexpected(StoreError::sqlite(code, std::string(message) + ": " + name));
  }
  return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    finalize_cache();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  finalize_cache();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::finalize_cache() noexcept {
  for (auto& entry : cache_) sqlite3_finalize(entry->stmt);
  cache_.clear();
}

std::expected<void, StoreError> Connection::exec(std::string_view sql) const {
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

StoreError Connection::error(int rc) const {
  if (db_ == nullptr) return StoreError::sqlite(rc, sqlite3_errstr(rc));
  const int code = sqlite3_extended_errcode(db_);
  return StoreError::sqlite(code != SQLITE_OK ? code : rc, sqlite3_errmsg(db_));
}

}  // namespace qv_store::sqlite
