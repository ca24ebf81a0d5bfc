// An owned SQLite database connection: the handle Store::from_conn takes over.
// Not safe to share between threads (connections are opened without SQLite's mutex);
// it may be moved to another thread while nobody else uses it.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "qv_store/error.hpp"

struct sqlite3;

namespace qv_store::sqlite {

class Connection {
 public:
  // Opens `path` with SQLite open flags `flags` (SQLITE_OPEN_*). A path holding a NUL byte
  // fails before any file is touched. When SQLite cannot open the file the error text is
  // SQLite's message, ": " and the path.
  static std::expected<Connection, StoreError> open(const std::filesystem::path& path, int flags);

  // Takes ownership of an open handle (closed by the destructor).
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }

  // Runs `sql` (one or more statements, no parameters). Fails with the first failing
  // statement's error.
  std::expected<void, StoreError> exec(std::string_view sql) const;

  // The connection's current error as a StoreError, for a call that returned `rc`.
  StoreError error(int rc) const;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace qv_store::sqlite
