// The store's thin layer over SQLite statements and transactions. Internal; one
// connection's objects are used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qv_store/connection.hpp"
#include "qv_store/error.hpp"

namespace qv_store::sqlite {

// A prepared statement. Parameters are numbered from 1, columns from 0. Statements come
// from the connection's cache: the destructor resets one and hands it back (or finalises
// it when it is not cached), so no statement outlives its call in a running state.
class Statement {
 public:
  static std::expected<Statement, StoreError> prepare(const Connection& conn, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  std::expected<void, StoreError> bind_int64(int index, std::int64_t value);
  // Always bound as text: an empty text is '' and never NULL. Text that is not UTF-8 is
  // refused, because every reader of the row would then fail on it.
  std::expected<void, StoreError> bind_text(int index, std::string_view value);
  // NULL when absent.
  std::expected<void, StoreError> bind_optional_text(int index,
                                                     const std::optional<std::string>& value);

  // true: a row is ready to read; false: the statement has finished.
  std::expected<bool, StoreError> step();
  // Steps to the end; for statements that return no rows.
  std::expected<void, StoreError> run();

  // Column readers check the storage class: an integer column must hold an INTEGER, a
  // text column valid UTF-8 TEXT (or NULL for the optional reader).
  std::expected<std::int64_t, StoreError> column_int64(int column) const;
  std::expected<std::string, StoreError> column_text(int column) const;
  std::expected<std::optional<std::string>, StoreError> column_optional_text(int column) const;

 private:
  Statement(sqlite3_stmt* stmt, Connection::CachedStatement* cached) noexcept
      : stmt_(stmt), cached_(cached) {}
  StoreError error(int rc) const;

  sqlite3_stmt* stmt_;
  Connection::CachedStatement* cached_;  // null when the statement is not cached
};

// A transaction that rolls back unless committed. The rollback's own error is ignored:
// the error that caused it is the one worth reporting.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };

  static std::expected<Transaction, StoreError> begin(const Connection& conn, Mode mode);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction is still rolled back by the destructor.
  std::expected<void, StoreError> commit();

 private:
  explicit Transaction(const Connection* conn) noexcept : conn_(conn) {}

  const Connection* conn_;
};

}  // namespace qv_store::sqlite
