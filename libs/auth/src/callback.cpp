#include "qv_auth/callback.hpp"

#include <algorithm>
#include <map>

#include "qv_support/percent_decode.hpp"
#include "qv_support/utf8.hpp"

namespace qv_auth {
namespace {

// application/x-www-form-urlencoded: "+" is a space, then percent-decoding (so "%2B" stays "+").
std::string decode_component(std::string_view raw) {
  std::string text(raw);
  std::replace(text.begin(), text.end(), '+', ' ');
  return qv_support::utf8::sanitize(qv_support::percent_decode(text));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(decode_component(name), decode_component(value));
  }
  return pairs;
}

std::expected<CallbackParams, AuthError> parse_callback_query(std::string_view query) {
  std::map<std::string, std::string> params;
  for (auto& [name, value] : parse_form(query)) params[std::move(name)] = std::move(value);

  if (const auto error = params.find("error"); error != params.end()) {
    const auto description = params.find("error_description");
    const std::string text = "authorize error: " + error->second + " " +
                             (description == params.end() ? std::string() : description->second);
    return std::unexpected(
        AuthError::token_exchange(std::string(qv_support::utf8::trim_whitespace(text))));
  }
  const auto code = params.find("code");
  if (code == params.end() || code->second.empty()) {
    return std::unexpected(AuthError::invalid_config("callback missing code"));
  }
  const auto state = params.find("state");
  if (state == params.end() || state->second.empty()) {
    return std::unexpected(AuthError::invalid_config("callback missing state"));
  }
  return CallbackParams{code->second, state->second};
}

}  // namespace qv_auth
