// Secret Service items through libsecret: one schema whose attributes are the service and
// the account, so each (service, account) address holds at most one item.
#include <libsecret/secret.h>

#include <mutex>

#include "qv_platform/secret_store.hpp"
#include "qv_support/utf8.hpp"

namespace qv_platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {"org.quenlo.GenericPassword",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Takes ownership of `error`.
SecretStoreError from_gerror(GError* error) {
  SecretStoreError out;
  out.message = error->message != nullptr ? error->message : "unknown error";
  const bool unreachable =
      error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
      (error->domain == SECRET_ERROR &&
       (error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT));
  out.kind = unreachable ? SecretStoreError::Kind::kNotAvailable : SecretStoreError::Kind::kFailure;
  g_error_free(error);
  return out;
}

std::optional<SecretStoreError> check_address(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty()) {
    return SecretStoreError{SecretStoreError::Kind::kInvalidAddress,
                            "service and account must not be empty"};
  }
  return std::nullopt;
}

class LibsecretStore final : public SecretStore {
 public:
  std::expected<std::string, SecretStoreError> read(std::string_view service,
                                                    std::string_view account) override {
    if (auto bad = check_address(service, account)) return std::unexpected(*bad);
    const std::string s(service), a(account);
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(from_gerror(error));
    if (value == nullptr) {
      return std::unexpected(SecretStoreError{SecretStoreError::Kind::kNotFound, {}});
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string data(bytes, length);
    secret_value_unref(value);
    if (!qv_support::utf8::is_valid(data)) {
      return std::unexpected(SecretStoreError{SecretStoreError::Kind::kNotUtf8, {}});
    }
    return data;
  }

  std::expected<void, SecretStoreError> write(std::string_view service, std::string_view account,
                                              std::string_view data) override {
    if (auto bad = check_address(service, account)) return std::unexpected(*bad);
    const std::string s(service), a(account);
    std::lock_guard lock(mutex_);
    SecretValue* value =
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    GError* error = nullptr;
    // libsecret requires a label; the service name is what a keyring browser should show.
    const gboolean ok = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, s.c_str(), value, nullptr, &error, "service",
        s.c_str(), "account", a.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) return std::unexpected(from_gerror(error));
    if (!ok)
      return std::unexpected(SecretStoreError{SecretStoreError::Kind::kFailure, "item not stored"});
    return {};
  }

  std::expected<void, SecretStoreError> remove(std::string_view service,
                                               std::string_view account) override {
    if (auto bad = check_address(service, account)) return std::unexpected(*bad);
    const std::string s(service), a(account);
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service",
                                                        s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(from_gerror(error));
    if (!removed) return std::unexpected(SecretStoreError{SecretStoreError::Kind::kNotFound, {}});
    return {};
  }

 private:
  // Calls are rare; serialising them keeps libsecret's shared service proxy out of races.
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store() { return std::make_shared<LibsecretStore>(); }

std::shared_ptr<SecretStore> system_secret_store() {
  static const std::shared_ptr<SecretStore> store = make_libsecret_store();
  return store;
}

}  // namespace qv_platform
