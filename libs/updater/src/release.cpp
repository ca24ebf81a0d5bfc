// The plug-in settings, the release manifest and the address rule they share.
#include <fmt/format.h>

#include <array>

#include "qv_schema/json.hpp"
#include "qv_shell/updater.hpp"
#include "qv_support/base64.hpp"
#include "qv_support/http_client.hpp"
#include "qv_support/try.hpp"

namespace qv_shell::updater {
namespace {

namespace json = qv_schema::json;

UpdaterError manifest_error(std::string description) {
  return UpdaterError::Manifest{std::move(description)};
}

bool digits(std::string_view s, std::size_t at, std::size_t count, int min, int max) {
  if (at + count > s.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return value >= min && value <= max;
}

int number(std::string_view s, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (s[i] - '0');
  return value;
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// RFC 3339 date-time: 2026-01-02T03:04:05[.123](Z|+01:00).
bool is_rfc3339(std::string_view s) {
  if (!(digits(s, 0, 4, 0, 9999) && s.size() > 19 && s[4] == '-' && digits(s, 5, 2, 1, 12) &&
        s[7] == '-' && digits(s, 8, 2, 1, 31) && (s[10] == 'T' || s[10] == 't') &&
        digits(s, 11, 2, 0, 23) && s[13] == ':' && digits(s, 14, 2, 0, 59) && s[16] == ':' &&
        digits(s, 17, 2, 0, 60))) {
    return false;
  }
  if (number(s, 8, 2) > days_in_month(number(s, 0, 4), number(s, 5, 2))) return false;
  std::size_t at = 19;
  if (s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  const std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2, 0, 23) &&
         zone[3] == ':' && digits(zone, 4, 2, 0, 59);
}

std::expected<const json::Value::Object*, UpdaterError> object_of(const json::Value& v,
                                                                  std::string_view what) {
  const auto* object = v.as_object();
  if (object == nullptr)
    return std::unexpected(manifest_error(fmt::format("{} is not an object", what)));
  return object;
}

std::expected<PlatformEntry, UpdaterError> parse_entry(const std::string& target,
                                                       const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"url", "signature"};
  QV_TRY(object_of(v, fmt::format("platforms.{}", target)));
  auto fields = json::record_fields(v, kNames, 0, fmt::format("platforms.{}", target));
  if (!fields) return std::unexpected(manifest_error(fields.error().to_string()));
  auto url = json::required_string((*fields)[0], "url");
  if (!url) return std::unexpected(manifest_error(url.error().to_string()));
  auto signature = json::required_string((*fields)[1], "signature");
  if (!signature) return std::unexpected(manifest_error(signature.error().to_string()));
  auto text = qv_support::base64::decode(*signature);
  if (!text) {
    return std::unexpected(
        manifest_error(fmt::format("the signature of {} is not Base64", target)));
  }
  return PlatformEntry{std::move(*url), std::move(*text)};
}

}  // namespace

std::expected<void, UpdaterError> check_url(std::string_view url, std::string_view what,
                                            bool allow_loopback_http) {
  using Reason = qv_support::http::AddressRefusal::Reason;
  const auto checked = qv_support::http::check_address(
      url, allow_loopback_http ? qv_support::http::PlainHttp::kLoopbackOnly
                               : qv_support::http::PlainHttp::kNever);
  if (checked) return {};
  switch (checked.error().reason) {
    case Reason::kUnparsable:
    case Reason::kNoHost:
      break;
    case Reason::kScheme:
    case Reason::kPlainHttp:
      return std::unexpected(UpdaterError::InsecureUrl{std::string(what)});
  }
  return std::unexpected(
      UpdaterError::Settings{fmt::format("the {} is not a valid address", what)});
}

std::expected<UpdaterSettings, UpdaterError> parse_settings(const nlohmann::ordered_json& value,
                                                            bool allow_loopback_http) {
  const auto fail = [](std::string text) {
    return std::unexpected(UpdaterError(UpdaterError::Settings{std::move(text)}));
  };
  if (!value.is_object()) return fail("the \"updater\" settings are missing");
  const auto endpoints = value.find("endpoints");
  if (endpoints == value.end() || !endpoints->is_array() || endpoints->size() != 1 ||
      !(*endpoints)[0].is_string()) {
    return fail("\"endpoints\" must be an array of one address");
  }
  const auto pubkey = value.find("pubkey");
  if (pubkey == value.end() || !pubkey->is_string()) return fail("\"pubkey\" must be a string");

  UpdaterSettings settings;
  settings.endpoint = (*endpoints)[0].get<std::string>();
  QV_TRY(check_url(settings.endpoint, "update endpoint", allow_loopback_http));
  auto key = minisign::PublicKey::from_base64_file(pubkey->get_ref<const std::string&>());
  if (!key) return fail(fmt::format("\"pubkey\": {}", key.error()));
  settings.public_key = *key;
  return settings;
}

const PlatformEntry* ReleaseManifest::platform(std::string_view target) const {
  for (const auto& [name, entry] : platforms) {
    if (name == target) return &entry;
  }
  return nullptr;
}

std::expected<ReleaseManifest, UpdaterError> parse_release_manifest(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(manifest_error(root.error().to_string()));
  QV_TRY(object_of(*root, "the manifest"));
  static constexpr std::array<std::string_view, 4> kNames = {"version", "notes", "pub_date",
                                                             "platforms"};
  auto fields = json::record_fields(*root, kNames, 0, "release manifest");
  if (!fields) return std::unexpected(manifest_error(fields.error().to_string()));

  ReleaseManifest manifest;
  auto version = json::required_string((*fields)[0], "version");
  if (!version) return std::unexpected(manifest_error(version.error().to_string()));
  auto parsed = SemVer::parse(*version);
  if (!parsed) {
    return std::unexpected(manifest_error(fmt::format("\"version\": {}", parsed.error())));
  }
  manifest.version = std::move(*parsed);
  manifest.version_text = std::move(*version);

  auto notes = json::optional_string((*fields)[1], "notes");
  if (!notes) return std::unexpected(manifest_error(notes.error().to_string()));
  manifest.notes = std::move(*notes);
  auto date = json::optional_string((*fields)[2], "pub_date");
  if (!date) return std::unexpected(manifest_error(date.error().to_string()));
  if (*date && !is_rfc3339(**date)) {
    return std::unexpected(manifest_error("\"pub_date\" is not an RFC 3339 date-time"));
  }
  manifest.pub_date = std::move(*date);

  if ((*fields)[3] == nullptr) return std::unexpected(manifest_error("missing field `platforms`"));
  QV_TRY_ASSIGN(auto platforms, object_of(*(*fields)[3], "\"platforms\""));
  for (const auto& [target, value] : *platforms) {
    if (manifest.platform(target) != nullptr) {
      return std::unexpected(manifest_error(fmt::format("platform {} is given twice", target)));
    }
    QV_TRY_ASSIGN(auto entry, parse_entry(target, value));
    manifest.platforms.emplace_back(target, std::move(entry));
  }
  return manifest;
}

}  // namespace qv_shell::updater
