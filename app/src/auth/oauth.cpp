#include "quen_lo_app_lib/auth/oauth.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "quen_lo_app_lib/config.hpp"
#include "qv_auth/secret_record.hpp"
#include "qv_schema/json.hpp"
#include "qv_support/base64.hpp"
#include "qv_support/http_client.hpp"
#include "qv_support/http_status.hpp"

namespace quen_lo_app_lib::auth {

namespace json = qv_schema::json;

std::string_view strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string issuer_base_url(const std::optional<std::string>& setting) {
  return std::string(strip_trailing_slashes(config::pick(setting, kDefaultIssuer)));
}

std::string urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<TokenResp> parse_token_resp(std::string_view body, std::string* error) {
  const auto fail = [&](const json::ReadError& e) -> std::optional<TokenResp> {
    if (error != nullptr) *error = e.to_string();
    return std::nullopt;
  };
  auto value = json::parse(body);
  if (!value) return fail(value.error());
  static constexpr std::array<std::string_view, 4> kNames = {"access_token", "refresh_token",
                                                             "expires_in", "id_token"};
  auto fields = qv_auth::secret_record_fields(*value, kNames, kNames.size(), "TokenResp");
  if (!fields) return fail(fields.error());
  const auto& f = *fields;
  TokenResp resp;
  auto access = json::required_string(f[0], kNames[0]);
  if (!access) return fail(access.error());
  resp.access_token = std::move(*access);
  auto refresh = json::optional_string(f[1], kNames[1]);
  if (!refresh) return fail(refresh.error());
  resp.refresh_token = std::move(*refresh);
  auto expires = json::optional_u64(f[2], kNames[2]);
  if (!expires) return fail(expires.error());
  resp.expires_in = *expires;
  auto id = json::optional_string(f[3], kNames[3]);
  if (!id) return fail(id.error());
  resp.id_token = std::move(*id);
  return resp;
}

std::optional<IdClaims> decode_id_claims(std::string_view id_token) {
  const std::size_t first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = id_token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  const auto bytes = qv_support::base64::decode_url(payload);
  if (!bytes) return std::nullopt;
  const auto value = json::parse(*bytes);
  if (!value) return std::nullopt;
  static constexpr std::array<std::string_view, 3> kNames = {"sub", "email", "name"};
  const auto fields = json::record_fields(*value, kNames, kNames.size(), "IdClaims");
  if (!fields) return std::nullopt;
  auto sub = json::required_string((*fields)[0], kNames[0]);
  auto email = json::optional_string((*fields)[1], kNames[1]);
  auto name = json::optional_string((*fields)[2], kNames[2]);
  if (!sub || !email || !name) return std::nullopt;
  return IdClaims{std::move(*sub), std::move(*email), std::move(*name)};
}

std::string status_text(long status) {
  return fmt::format("{} {}", status, qv_support::http::reason_phrase(status));
}

std::string oauth_error_code(std::string_view body) {
  const auto value = json::parse(body);
  if (value) {
    if (const auto* object = value->as_object()) {
      // With a repeated member the last one counts, as a generic JSON reader would keep it.
      const std::string* code = nullptr;
      bool last_is_string = false;
      for (const auto& [key, member] : *object) {
        if (key != "error") continue;
        code = member.as_string();
        last_is_string = code != nullptr;
      }
      if (last_is_string) return *code;
    }
  }
  return "unknown_error";
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(since).count());
}

std::expected<TokenResp, std::string> request_tokens(OAuthHttpClient& client, std::string_view url,
                                                     std::string_view form, std::string_view what) {
  auto reply = client.post_form(url, form);
  if (!reply) return std::unexpected(fmt::format("{}: {}", what, reply.error().to_string()));
  if (!qv_support::http::is_success(reply->status)) {
    const std::string code = reply->body ? oauth_error_code(*reply->body) : "unknown_error";
    return std::unexpected(
        fmt::format("{} failed: {} ({})", what, status_text(reply->status), code));
  }
  if (!reply->body) return std::unexpected("token decode: " + reply->body.error().to_string());
  std::string why;
  auto resp = parse_token_resp(*reply->body, &why);
  if (!resp) {
    return std::unexpected("token decode: " +
                           HttpError{HttpError::Kind::kDecode, {}, why}.to_string());
  }
  return std::move(*resp);
}

}  // namespace quen_lo_app_lib::auth
