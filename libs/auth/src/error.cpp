#include "qv_auth/error.hpp"

namespace qv_auth {

std::string AuthError::to_string() const {
  switch (kind_) {
    case Kind::kInvalidConfig:
      return "invalid oauth configuration: " + detail_;
    case Kind::kStateMismatch:
      return "csrf state mismatch";
    case Kind::kTokenExchange:
      return "token exchange failed: " + detail_;
  }
  return {};
}

}  // namespace qv_auth
