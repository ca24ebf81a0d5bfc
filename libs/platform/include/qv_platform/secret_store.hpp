// The platform's secret store: small text secrets kept by the operating system's
// credential service under a (service, account) address, never in a plain file. The
// desktop keeps at most one item per address; write replaces, remove deletes.
//
// On Linux the store is the Secret Service (libsecret, the user's default collection).
// Tests use qv_platform::testing::FakeSecretStore.
//
// Thread-safety: every implementation may be called from any thread at the same time.
// Calls block the calling thread for the duration of the service round trip. Nothing here
// throws; failures are SecretStoreError values.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv_platform {

struct SecretStoreError {
  enum class Kind {
    kInvalidAddress,  // service or account empty: the item cannot be addressed
    kNotFound,        // no item at that address
    kNotAvailable,    // the credential service cannot be reached, is locked or read-only
    kFailure,         // any other failure of the service
    kNotUtf8,         // (read) the stored data is not valid UTF-8
  };
  Kind kind = Kind::kFailure;
  // The system's description of the failure (empty for kNotFound and kNotUtf8).
  std::string message;

  // "No matching entry found in secure storage", "Couldn't access platform secure storage:
  // {message}", "Platform secure storage failure: {message}", "Data is not UTF-8 encoded", or
  // "Invalid secure storage address: {message}".
  std::string to_string() const;
};

class SecretStore {
 public:
  SecretStore() = default;
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;
  virtual ~SecretStore() = default;

  // The item's data as UTF-8 text; kNotFound when there is none.
  [[nodiscard]] virtual std::expected<std::string, SecretStoreError> read(
      std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its data; afterwards the item holds exactly `data`.
  [[nodiscard]] virtual std::expected<void, SecretStoreError> write(std::string_view service,
                                                                    std::string_view account,
                                                                    std::string_view data) = 0;
  // Deletes the item; kNotFound when there was none.
  [[nodiscard]] virtual std::expected<void, SecretStoreError> remove(std::string_view service,
                                                                     std::string_view account) = 0;
};

// The Secret Service store (libsecret). Connects lazily on the first call, so creating it
// never fails; an unreachable service shows as kNotAvailable from each call.
std::shared_ptr<SecretStore> make_libsecret_store();

// The process-wide store the application uses (the libsecret one on Linux). Created on
// first use; safe to call from any thread.
std::shared_ptr<SecretStore> system_secret_store();

}  // namespace qv_platform
