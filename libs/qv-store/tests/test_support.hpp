// Shared fixtures of the store tests: the database path in a temporary directory and a raw SQLite
// connection for arranging rows the store itself would never write.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "qv_support/testing/temp_dir.hpp"

namespace qv_store::testing {

using qv_support::testing::TempDir;

// The database file inside a test's directory, named as the application names it.
inline std::filesystem::path db_path(const TempDir& dir) { return dir.path() / "quen-lo.db"; }

// A plain connection beside the store's own, as another process would have.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) std::abort();
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  ~RawDb() { sqlite3_close(db_); }

  sqlite3* get() const { return db_; }

  // The error message, or empty on success.
  std::string exec(const std::string& sql) const {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string text = message != nullptr ? message : "error";
    sqlite3_free(message);
    return text;
  }

  void must(const std::string& sql) const { ASSERT_EQ(exec(sql), "") << sql; }

  // The first column of the first row, as text (NULL as nullopt).
  std::optional<std::string> value(const std::string& sql) const {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << ": " << sql;
      return std::nullopt;
    }
    std::optional<std::string> out;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::int64_t integer(const std::string& sql) const {
    return std::stoll(value(sql).value_or("-999999"));
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace qv_store::testing
