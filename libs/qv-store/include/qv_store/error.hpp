// The error of every local-store operation and the quoted form in which stored texts
// appear inside error texts. Plain values: copyable, safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qv_store {

class StoreError {
 public:
  enum class Kind {
    // A database error: reported by SQLite, or a value that could not be read from a column.
    Sqlite,
    // The JSON writer or reader of settings values failed.
    Json,
    // A stored text does not parse.
    Corrupt,
  };

  // An error reported by SQLite; `code` is its extended result code.
  static StoreError sqlite(int code, std::string message);
  // A database error raised here rather than by SQLite (a column holding the wrong storage
  // class, a path with a NUL byte, ...); sqlite_code() is 0.
  static StoreError database(std::string message);
  // A column whose stored text does not convert; the display text includes the cause's.
  static StoreError conversion(int column, StoreError cause);
  static StoreError json(std::string message);
  static StoreError corrupt(std::string message);

  Kind kind() const { return kind_; }
  // The text behind the display prefix.
  const std::string& message() const { return message_; }
  // SQLite's extended result code for errors SQLite reported; 0 otherwise.
  int sqlite_code() const { return sqlite_code_; }
  // The Corrupt error behind a column conversion failure; nullptr for every other error.
  const StoreError* cause() const { return cause_.get(); }

  // "sqlite error: {}", "serialization error: {}" or "corrupt data: {}".
  std::string to_string() const;

 private:
  StoreError(Kind kind, std::string message, int code) noexcept
      : kind_(kind), message_(std::move(message)), sqlite_code_(code) {}

  Kind kind_;
  std::string message_;
  int sqlite_code_ = 0;
  std::shared_ptr<const StoreError> cause_;
};

// `text` between double quotation marks with \" \\ \t \r \n \0 escaped and \u{hex} for other
// characters that cannot be printed; bytes that are not UTF-8 come out as \x{hex}.
std::string quote(std::string_view text);

}  // namespace qv_store
