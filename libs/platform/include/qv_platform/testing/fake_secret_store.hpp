// An in-memory SecretStore for unit tests: items live in a map, a test can inject raw
// (even non-UTF-8) data, make the next calls fail with a chosen error, and count writes.
// Thread-safe like the real store.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qv_platform/secret_store.hpp"
#include "qv_support/utf8.hpp"

namespace qv_platform::testing {

class FakeSecretStore : public SecretStore {
 public:
  enum class Op { kAny, kRead, kWrite, kRemove };

  [[nodiscard]] std::expected<std::string, SecretStoreError> read(
      std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (auto error = take_failure(Op::kRead)) return std::unexpected(*error);
    if (service.empty() || account.empty()) return std::unexpected(invalid());
    const auto it = items_.find(key(service, account));
    if (it == items_.end())
      return std::unexpected(SecretStoreError{SecretStoreError::Kind::kNotFound, {}});
    if (!qv_support::utf8::is_valid(it->second)) {
      return std::unexpected(SecretStoreError{SecretStoreError::Kind::kNotUtf8, {}});
    }
    return it->second;
  }

  [[nodiscard]] std::expected<void, SecretStoreError> write(std::string_view service,
                                                            std::string_view account,
                                                            std::string_view data) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (auto error = take_failure(Op::kWrite)) return std::unexpected(*error);
    if (service.empty() || account.empty()) return std::unexpected(invalid());
    items_[key(service, account)] = std::string(data);
    return {};
  }

  [[nodiscard]] std::expected<void, SecretStoreError> remove(std::string_view service,
                                                             std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (auto error = take_failure(Op::kRemove)) return std::unexpected(*error);
    if (service.empty() || account.empty()) return std::unexpected(invalid());
    if (items_.erase(key(service, account)) == 0) {
      return std::unexpected(SecretStoreError{SecretStoreError::Kind::kNotFound, {}});
    }
    return {};
  }

  // Stores raw bytes as they are, bypassing every check.
  void put_raw(std::string_view service, std::string_view account, std::string data) {
    std::lock_guard lock(mutex_);
    items_[key(service, account)] = std::move(data);
  }
  std::optional<std::string> raw(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t item_count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // The next `times` calls of kind `op` fail with `error`.
  void fail_next(SecretStoreError error, int times = 1, Op op = Op::kAny) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
    failures_left_ = times;
    failure_op_ = op;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
    return {std::string(s), std::string(a)};
  }
  static SecretStoreError invalid() {
    return {SecretStoreError::Kind::kInvalidAddress, "service and account must not be empty"};
  }
  std::optional<SecretStoreError> take_failure(Op op) {
    if (failures_left_ <= 0 || (failure_op_ != Op::kAny && failure_op_ != op)) return std::nullopt;
    --failures_left_;
    return failure_;
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  SecretStoreError failure_;
  int failures_left_ = 0;
  Op failure_op_ = Op::kAny;
  int writes_ = 0;
};

}  // namespace qv_platform::testing
