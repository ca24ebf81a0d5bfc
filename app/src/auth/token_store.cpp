#include "quen_lo_app_lib/auth/token_store.hpp"

#include "qv_support/try.hpp"

namespace quen_lo_app_lib::auth {

using Kind = qv_platform::SecretStoreError::Kind;

TokenStore::TokenStore(std::shared_ptr<qv_platform::SecretStore> secrets)
    : secrets_(std::move(secrets)) {}

std::optional<qv_auth::TokenSet> TokenStore::load_locked() {
  auto data = secrets_->read(kTokenService, kTokenAccount);
  if (!data) return std::nullopt;
  auto set = qv_auth::token_set_from_json(*data);
  if (!set) return std::nullopt;
  return std::move(*set);
}

std::expected<void, std::string> TokenStore::store_locked(const qv_auth::TokenSet& set) {
  const std::string json = qv_auth::to_json(set);
  auto written = secrets_->write(kTokenService, kTokenAccount, json);
  if (written) return {};
  const auto& e = written.error();
  return std::unexpected((e.kind == Kind::kInvalidAddress ? "keychain: " : "store token: ") +
                         e.to_string());
}

std::optional<qv_auth::TokenSet> TokenStore::load() {
  std::lock_guard lock(mutex_);
  return load_locked();
}

std::optional<std::string> TokenStore::unavailable() {
  std::lock_guard lock(mutex_);
  auto data = secrets_->read(kTokenService, kTokenAccount);
  if (data || data.error().kind != Kind::kNotAvailable) return std::nullopt;
  return data.error().to_string();
}

std::expected<void, std::string> TokenStore::store(const qv_auth::TokenSet& set) {
  std::lock_guard lock(mutex_);
  return store_locked(set);
}

std::expected<void, std::string> TokenStore::clear() {
  std::lock_guard lock(mutex_);
  auto removed = secrets_->remove(kTokenService, kTokenAccount);
  if (removed || removed.error().kind == Kind::kNotFound) return {};
  const auto& e = removed.error();
  return std::unexpected((e.kind == Kind::kInvalidAddress ? "keychain: " : "clear token: ") +
                         e.to_string());
}

std::expected<TokenStore::Replaced, std::string> TokenStore::store_if_current(
    std::string_view sent_refresh_token, const qv_auth::TokenSet& next, AccessTokenCell* cell) {
  std::lock_guard lock(mutex_);
  const auto current = load_locked();
  if (!current || !current->refresh_token || *current->refresh_token != sent_refresh_token) {
    return Replaced::kSuperseded;
  }
  QV_TRY(store_locked(next));
  if (cell != nullptr) set_access_token(*cell, next.access_token);
  return Replaced::kStored;
}

void TokenStore::empty_cell_if_signed_out(AccessTokenCell& cell) {
  std::lock_guard lock(mutex_);
  if (!load_locked()) set_access_token(cell, std::nullopt);
}

TokenStore& system_token_store() {
  // Never destroyed: the detached refresh thread may still use it while the process exits.
  static TokenStore* const store = new TokenStore(qv_platform::system_secret_store());
  return *store;
}

std::optional<qv_auth::TokenSet> load_tokens() { return system_token_store().load(); }

std::optional<std::string> token_store_unavailable() { return system_token_store().unavailable(); }

std::expected<void, std::string> store_tokens(const qv_auth::TokenSet& set) {
  return system_token_store().store(set);
}

std::expected<void, std::string> clear_tokens() { return system_token_store().clear(); }

}  // namespace quen_lo_app_lib::auth
