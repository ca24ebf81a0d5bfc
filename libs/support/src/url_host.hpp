// The host parser of the URL Standard: domains (through IDNA's domain to ASCII), IPv4 and IPv6
// addresses with their serialisation, and opaque hosts. Internal to qv_support; pure functions,
// safe from any thread.
#pragma once

#include <expected>
#include <string>

#include "url_text.hpp"

namespace qv_support::url_detail {

// The serialised host of `input` (the text between the authority's "@" and its port or path):
// an IPv6 address in brackets, an opaque host when `is_opaque` (a URL that is not special), else
// a domain in ASCII or an IPv4 address in dotted decimal.
[[nodiscard]] std::expected<std::string, UrlParseError> parse_host(const CodePoints& input,
                                                                   bool is_opaque);

// The IDNA step of host parsing: `domain` (UTF-8, percent-decoded) as lower-case ASCII, or
// failure when IDNA refuses it or the result is empty or holds a forbidden domain code point.
[[nodiscard]] std::expected<std::string, UrlParseError> domain_to_ascii(const std::string& domain);

}  // namespace qv_support::url_detail
