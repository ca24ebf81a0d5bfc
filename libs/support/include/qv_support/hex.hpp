// Hexadecimal digits, as URLs, UUIDs and escapes spell them. Pure functions, safe from any thread.
#pragma once

namespace qv_support {

// The value (0 to 15) of an ASCII hex digit of either case; -1 for any other code point. A `char`
// above 0x7F converts to a value past ASCII and so gives -1.
[[nodiscard]] constexpr int hex_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

[[nodiscard]] constexpr bool is_hex_digit(char32_t c) { return hex_digit_value(c) >= 0; }

}  // namespace qv_support
