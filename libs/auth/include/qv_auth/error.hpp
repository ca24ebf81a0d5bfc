// The error of the sign-in helpers in qv_auth. Its display text reaches the user unchanged
// through the sign-in command, so every text is produced here, in to_string().
// A plain value; safe to copy between threads.
#pragma once

#include <string>
#include <utility>

namespace qv_auth {

class AuthError {
 public:
  enum class Kind { kInvalidConfig, kStateMismatch, kTokenExchange };

  static AuthError invalid_config(std::string detail) {
    return AuthError(Kind::kInvalidConfig, std::move(detail));
  }
  static AuthError state_mismatch() { return AuthError(Kind::kStateMismatch, {}); }
  static AuthError token_exchange(std::string detail) {
    return AuthError(Kind::kTokenExchange, std::move(detail));
  }

  Kind kind() const { return kind_; }
  // The carried text (empty for kStateMismatch).
  const std::string& detail() const { return detail_; }

  // "invalid oauth configuration: {}", "csrf state mismatch" or "token exchange failed: {}".
  std::string to_string() const;

  bool operator==(const AuthError&) const = default;

 private:
  AuthError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace qv_auth
