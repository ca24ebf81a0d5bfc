// Absolute URLs as web browsers read them: the basic URL parser and the serialiser of the WHATWG
// URL Standard, without a base URL. Used wherever a link from the web interface leaves the
// program, so that what is checked is exactly what a browser will open.
//
// Pure functions, safe from any thread. Any byte string is accepted as input: bytes that are not
// UTF-8 are read as U+FFFD, as a browser's conversion of text to scalar values does.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_support {

// A parsed URL. Every text is ASCII and already percent-encoded as it is serialised.
struct Url {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  // Serialised host: a domain in ASCII, an IPv4 address in dotted decimal, an IPv6 address in
  // brackets, an opaque host, or empty (file URLs). nullopt: the URL has no host.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // nullopt also when it is the scheme's default port
  bool has_opaque_path = false;
  std::vector<std::string> path;  // segments, when the path is not opaque
  std::string opaque_path;        // when it is ("mailto:", "javascript:")
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The URL serialiser: the normalised text of the URL (the `href` of the browser's URL object).
  [[nodiscard]] std::string href() const;
};

// Why a text is not a URL; a fixed text for logs, never shown to the user.
struct UrlParseError {
  std::string_view reason;
};

// `input` parsed as an absolute URL. Fails where the Standard's parser returns failure (no
// scheme, a special URL without a host, an invalid host, port, IPv4 or IPv6 address, or a domain
// that IDNA refuses).
[[nodiscard]] std::expected<Url, UrlParseError> parse_url(std::string_view input);

// Whether `scheme` (lower case) is one of the Standard's special schemes: ftp, file, http, https,
// ws, wss.
[[nodiscard]] bool is_special_scheme(std::string_view scheme);

}  // namespace qv_support
