#include "qv_platform/secret_store.hpp"

namespace qv_platform {

std::string SecretStoreError::to_string() const {
  switch (kind) {
    case Kind::kInvalidAddress:
      return "Invalid secure storage address: " + message;
    case Kind::kNotFound:
      return "No matching entry found in secure storage";
    case Kind::kNotAvailable:
      return "Couldn't access platform secure storage: " + message;
    case Kind::kFailure:
      return "Platform secure storage failure: " + message;
    case Kind::kNotUtf8:
      return "Data is not UTF-8 encoded";
  }
  return {};
}

}  // namespace qv_platform
