#include "url_host.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "idna.hpp"
#include "qv_support/hex.hpp"
#include "qv_support/percent_decode.hpp"
#include "qv_support/try.hpp"

namespace qv_support::url_detail {
namespace {

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// The numbers that matter stay below 2^32; anything past this is failure either way.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_digit_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kNumberCap) value = kNumberCap;
  }
  return value;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlParseError> parse_ipv4(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure("IPv4 address with too many parts");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return failure("invalid IPv4 address part");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure("IPv4 address part out of range");
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return failure("IPv4 address out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + '.' + std::to_string((address >> 16) & 0xFF) +
         '.' + std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// ---- IPv6 ----

std::expected<std::string, UrlParseError> parse_ipv6(const CodePoints& input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  const auto invalid = [] { return failure("invalid IPv6 address"); };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return invalid();
    pointer += 2;
    compress = ++piece;
  }
  while (at(pointer) != kEof) {
    if (piece == 8) return invalid();
    if (at(pointer) == ':') {
      if (compress) return invalid();
      ++pointer;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex_digit(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return invalid();
      pointer -= length;
      if (piece > 6) return invalid();
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return invalid();
          }
        }
        if (!is_ascii_digit(at(pointer))) return invalid();
        while (is_ascii_digit(at(pointer))) {
          const unsigned number = at(pointer) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return invalid();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return invalid();
          ++pointer;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == kEof) return invalid();
    } else if (at(pointer) != kEof) {
      return invalid();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }

  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compressed;
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > longest) {
      longest = end - i;
      compressed = i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compressed == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- domains ----

std::expected<std::string, UrlParseError> parse_opaque_host(const CodePoints& input) {
  for (const char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return failure("forbidden host code point");
  }
  return percent_encode(input, in_c0_control_set);
}

}  // namespace

// The Standard's "domain to ASCII", then its check of what a domain may not hold.
std::expected<std::string, UrlParseError> domain_to_ascii(const std::string& domain) {
  auto ascii = idna::domain_to_ascii(domain);
  if (!ascii) return failure("domain refused by IDNA");
  std::string result = std::move(*ascii);
  for (const char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return failure("forbidden domain code point");
    }
  }
  return result;
}

std::expected<std::string, UrlParseError> parse_host(const CodePoints& input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return failure("unclosed IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::string domain = to_utf8(decode(percent_decode(to_utf8(input))));
  QV_TRY_ASSIGN(std::string ascii_domain, domain_to_ascii(domain));
  if (ends_in_a_number(ascii_domain)) return parse_ipv4(ascii_domain);
  return ascii_domain;
}

}  // namespace qv_support::url_detail
