#include "qv_auth/token_set.hpp"

#include <array>

#include "qv_auth/secret_record.hpp"
#include "qv_support/try.hpp"

namespace qv_auth {

namespace json = qv_schema::json;

std::string to_json(const TokenSet& set) {
  std::string out;
  out.reserve(128);
  out += "{\"access_token\":";
  json::append_string(out, set.access_token);
  if (set.refresh_token) {
    out += ",\"refresh_token\":";
    json::append_string(out, *set.refresh_token);
  }
  out += ",\"expires_in\":";
  json::append_uint(out, set.expires_in);
  out += ",\"obtained_at_unix\":";
  json::append_uint(out, set.obtained_at_unix);
  out += '}';
  return out;
}

std::expected<TokenSet, json::ReadError> token_set_from_json(std::string_view text) {
  QV_TRY_ASSIGN(auto value, json::parse(text));
  static constexpr std::array<std::string_view, 4> kNames = {"access_token", "refresh_token",
                                                             "expires_in", "obtained_at_unix"};
  QV_TRY_ASSIGN(auto fields, secret_record_fields(value, kNames, 3, "TokenSet"));
  const auto& f = fields;

  TokenSet set;
  QV_TRY_ASSIGN(auto access, json::required_string(f[0], kNames[0]));
  set.access_token = std::move(access);
  QV_TRY_ASSIGN(auto refresh, json::optional_string(f[1], kNames[1]));
  set.refresh_token = std::move(refresh);
  QV_TRY_ASSIGN(auto expires, json::required_u64(f[2], kNames[2]));
  set.expires_in = expires;
  // Missing reads as 0, but a present null is as wrong as any other non-integer.
  if (f[3] != nullptr) {
    QV_TRY_ASSIGN(auto obtained, json::required_u64(f[3], kNames[3]));
    set.obtained_at_unix = obtained;
  }
  return set;
}

}  // namespace qv_auth
