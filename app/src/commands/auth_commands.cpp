#include <variant>

#include "bodies.hpp"
#include "quen_lo_app_lib/token_cell.hpp"
#include "qv_support/try.hpp"

namespace quen_lo_app_lib::commands::detail {

Result auth_status(AppState& state) {
  auto cache = state.auth_cache.lock();
  if (!cache) return std::unexpected(std::string("auth cache poisoned"));
  if (const auto* signed_in = std::get_if<SignedIn>(&**cache)) {
    return qv_schema::user::to_value(signed_in->profile);
  }
  return nullptr;
}

Result logout(AppState& state, auth::TokenStore& token_store) {
  // The secret store first: once it is empty a refresh finds nothing to replace, and one that
  // already wrote the cell did so before this clear, so the cell emptied below stays empty.
  QV_TRY(token_store.clear());
  if (auto cache = state.auth_cache.lock()) **cache = SignedOut{};
  set_access_token(*state.access_token_cell, std::nullopt);
  return nullptr;
}

}  // namespace quen_lo_app_lib::commands::detail
