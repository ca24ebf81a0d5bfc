// An owned SQLite database connection: the handle Store::from_conn takes over.
// Not safe to share between threads (connections are opened without SQLite's mutex);
// it may be moved to another thread while nobody else uses it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv_store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qv_store::sqlite {

class Statement;

class Connection {
 public:
  // Opens `path` with SQLite open flags `flags` (SQLITE_OPEN_*). A path holding a NUL byte
  // fails before any file is touched. When SQLite cannot open the file the error text is
  // SQLite's message, ": " and the path.
  [[nodiscard]] static std::expected<Connection, StoreError> open(const std::filesystem::path& path,
                                                                  int flags);

  // Takes ownership of an open handle (closed by the destructor).
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  // Moving keeps the statements prepared on the connection with it.
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }

  // Runs `sql` (one or more statements, no parameters). Fails with the first failing
  // statement's error.
  [[nodiscard]] std::expected<void, StoreError> exec(std::string_view sql) const;

  // The connection's current error as a StoreError, for a call that returned `rc`.
  StoreError error(int rc) const;

 private:
  friend class Statement;

  // A statement prepared once and reused by later calls with the same text; it is reset
  // and its bindings cleared whenever it comes back, so it holds no lock while idle.
  struct CachedStatement {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  void finalize_cache() noexcept;

  sqlite3* db_ = nullptr;
  mutable std::vector<std::unique_ptr<CachedStatement>> cache_;
};

}  // namespace qv_store::sqlite
