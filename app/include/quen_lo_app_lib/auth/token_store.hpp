// The signed-in user's token set in the platform's secret store: one item (service
// "com.olvarn.quen-lo", account "olvarn-session") holding the set's compact JSON. Tokens
// never reach a plain file.
//
// A TokenStore also serialises the writers of that item: sign-in's store, sign-out's
// clear and the refresh's "store only if nobody changed it meanwhile" all run under one
// lock, so a refresh that overlaps a sign-out can never bring the cleared tokens back.
//
// Thread-safety: every member may be called from any thread at once; calls block for the
// secret store's round trip. Lock order: this store's lock, then the access-token cell's.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quen_lo_app_lib/token_cell.hpp"
#include "qv_auth/token_set.hpp"
#include "qv_platform/secret_store.hpp"

namespace quen_lo_app_lib::auth {

inline constexpr std::string_view kTokenService = "com.olvarn.quen-lo";
inline constexpr std::string_view kTokenAccount = "olvarn-session";

class TokenStore {
 public:
  explicit TokenStore(std::shared_ptr<qv_platform::SecretStore> secrets);
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // The stored set, or nullopt when there is none, the store cannot be read or the data
  // does not decode. Reports nothing.
  std::optional<qv_auth::TokenSet> load();

  // Why the secret store cannot be reached at all (its service is missing, locked or
  // read-only), or nullopt when it answers (with or without a stored set).
  std::optional<std::string> unavailable();

  // Writes the set's JSON, creating or replacing the item. Errors: "keychain: {}" (the
  // item cannot be addressed), "store token: {}" (the write failed).
  [[nodiscard]] std::expected<void, std::string> store(const qv_auth::TokenSet& set);

  // Deletes the item; a missing item counts as success. Errors: "keychain: {}",
  // "clear token: {}".
  [[nodiscard]] std::expected<void, std::string> clear();

  enum class Replaced { kStored, kSuperseded };
  // The refresh's write: under the lock, stores `next` only when the stored set still has
  // `sent_refresh_token` (byte for byte), and then puts next.access_token into `cell`
  // (when given and not poisoned) before the lock is released. kSuperseded when the set
  // is gone or carries another refresh token; nothing is written then. Errors as store().
  [[nodiscard]] std::expected<Replaced, std::string> store_if_current(
      std::string_view sent_refresh_token, const qv_auth::TokenSet& next, AccessTokenCell* cell);

  // After a failed refresh: under the lock, empties `cell` when no set is stored (the user
  // signed out meanwhile); leaves it alone otherwise.
  void empty_cell_if_signed_out(AccessTokenCell& cell);

 private:
  std::optional<qv_auth::TokenSet> load_locked();
  [[nodiscard]] std::expected<void, std::string> store_locked(const qv_auth::TokenSet& set);

  std::shared_ptr<qv_platform::SecretStore> secrets_;
  std::mutex mutex_;
};

// The process-wide store on the platform's secret store; created on first use.
TokenStore& system_token_store();

// The operations on system_token_store().
std::optional<qv_auth::TokenSet> load_tokens();
std::optional<std::string> token_store_unavailable();
[[nodiscard]] std::expected<void, std::string> store_tokens(const qv_auth::TokenSet& set);
[[nodiscard]] std::expected<void, std::string> clear_tokens();

}  // namespace quen_lo_app_lib::auth
