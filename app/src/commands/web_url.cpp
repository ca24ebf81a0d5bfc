#include "web_url.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace quen_lo_app_lib::commands::detail {

namespace {

constexpr const char* kInvalid = "invalid url";

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;
using CurlText = std::unique_ptr<char, TextFree>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// The text without leading and trailing C0 controls and spaces and without tabs and line breaks.
std::string cleaned(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlText owned(raw);
  return std::string(owned.get());
}

}  // namespace

std::expected<std::string, std::string> normalise_web_url(std::string_view text) {
  const std::string input = cleaned(text);

  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  std::size_t colon = 0;
  if (input.empty() || !is_alpha(input[0])) return std::unexpected(std::string(kInvalid));
  for (colon = 1; colon < input.size() && input[colon] != ':'; ++colon) {
    const char c = input[colon];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::unexpected(std::string(kInvalid));
    }
  }
  if (colon == input.size()) return std::unexpected(std::string(kInvalid));
  const std::string scheme = lowered(std::string_view(input).substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    return std::unexpected("refusing to open non-web URL scheme: " + scheme);
  }

  // libcurl wants exactly "//" before the authority; web addresses take any run of slashes or
  // backslashes there, and backslashes for slashes in the path.
  std::string rest = input.substr(colon + 1);
  const std::size_t authority = rest.find_first_not_of("/\\");
  rest.erase(0, authority == std::string::npos ? rest.size() : authority);
  const std::size_t query = rest.find_first_of("?#");
  for (std::size_t i = 0; i < rest.size() && i < query; ++i) {
    if (rest[i] == '\\') rest[i] = '/';
  }
  const std::string candidate = scheme + "://" + rest;

  UrlHandle url(curl_url());
  if (!url) return std::unexpected(std::string(kInvalid));
  if (curl_url_set(url.get(), CURLUPART_URL, candidate.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(std::string(kInvalid));
  }
  // libcurl keeps the host's letters as given; web addresses compare hosts in lower case.
  const auto host = get_part(url.get(), CURLUPART_HOST, 0);
  if (!host || host->empty()) return std::unexpected(std::string(kInvalid));
  if (curl_url_set(url.get(), CURLUPART_HOST, lowered(*host).c_str(), 0) != CURLUE_OK) {
    return std::unexpected(std::string(kInvalid));
  }
  const auto path = get_part(url.get(), CURLUPART_PATH, 0);
  if (!path || path->empty()) {
    if (curl_url_set(url.get(), CURLUPART_PATH, "/", 0) != CURLUE_OK) {
      return std::unexpected(std::string(kInvalid));
    }
  }
  auto serialised = get_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!serialised) return std::unexpected(std::string(kInvalid));
  return std::move(*serialised);
}

}  // namespace quen_lo_app_lib::commands::detail
