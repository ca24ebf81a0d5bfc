// Shared fixtures of the store tests: the database path in a temporary directory, a raw SQLite
// connection for arranging rows the store itself would never write, and a fixture holding both
// beside an open store.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "qv_store/store.hpp"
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

  // No other connection holds a lock: an exclusive transaction starts at once. Leaves this
  // connection's busy time-out at 0.
  void expect_no_lock_held() const {
    sqlite3_busy_timeout(db_, 0);
    EXPECT_EQ(exec("BEGIN EXCLUSIVE; COMMIT"), "");
  }

 private:
  sqlite3* db_ = nullptr;
};

// A store opened on a fresh file, with a raw connection to the same file.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(db_path(dir_));
    ASSERT_TRUE(opened) << opened.error().to_string();
    store_.emplace(std::move(*opened));
  }

  Store& store() { return *store_; }
  RawDb& raw() { return raw_; }

 private:
  TempDir dir_;
  std::optional<Store> store_;
  RawDb raw_{db_path(dir_)};
};

}  // namespace qv_store::testing
