// Base64 of RFC 4648: the standard alphabet with padding (section 4; key and signature files,
// release manifests) and the URL-safe alphabet without padding (section 5; OAuth state, PKCE
// values, ID-token payloads). Both decoders accept only the one canonical spelling of some
// bytes: no white space, nothing after the text, zero unused bits in the last character.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv_support::base64 {

// Standard alphabet, padded with "=" to a multiple of four characters.
[[nodiscard]] std::string encode(std::string_view bytes);
[[nodiscard]] inline std::string encode(std::span<const unsigned char> bytes) {
  return encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The bytes of standard, exactly padded Base64; nullopt for a character outside the alphabet,
// missing or surplus padding, or a length that leaves one character in the last group.
[[nodiscard]] std::optional<std::string> decode(std::string_view text);

// URL-safe alphabet, no padding: 32 bytes give 43 characters.
[[nodiscard]] std::string encode_url(std::string_view bytes);

// The bytes of URL-safe unpadded Base64; nullopt for any "=", a character outside the
// alphabet, or a length that leaves one character in the last group.
[[nodiscard]] std::optional<std::string> decode_url(std::string_view text);

}  // namespace qv_support::base64
