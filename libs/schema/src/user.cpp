#include "qv_schema/user.hpp"

#include <array>

#include "qv_support/try.hpp"
#include "qv_support/utf8.hpp"

namespace qv_schema::user {

std::string to_json(const UserProfile& p) {
  std::string out = "{\"id\":";
  json::append_string(out, p.id);
  out += ",\"email\":";
  json::append_string(out, p.email);
  if (p.name) {
    out += ",\"name\":";
    json::append_string(out, *p.name);
  }
  out += '}';
  return out;
}

// The value may be handed to any JSON writer (nlohmann's own throws on invalid UTF-8).
nlohmann::ordered_json to_value(const UserProfile& p) {
  using qv_support::utf8::sanitize;
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["id"] = sanitize(p.id);
  v["email"] = sanitize(p.email);
  if (p.name) v["name"] = sanitize(*p.name);
  return v;
}

std::expected<UserProfile, json::ReadError> user_profile_from_json(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kFields = {"id", "email", "name"};
  QV_TRY_ASSIGN(auto doc, json::parse(text));
  QV_TRY_ASSIGN(auto f, json::record_fields(doc, kFields, kFields.size(), "UserProfile"));
  UserProfile p;
  QV_TRY_ASSIGN(auto id, json::required_string(f[0], "id"));
  QV_TRY_ASSIGN(auto email, json::required_string(f[1], "email"));
  QV_TRY_ASSIGN(auto name, json::optional_string(f[2], "name"));
  p.id = std::move(id);
  p.email = std::move(email);
  p.name = std::move(name);
  return p;
}

}  // namespace qv_schema::user
