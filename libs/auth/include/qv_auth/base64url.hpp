// Base64 with the URL-safe alphabet of RFC 4648 section 5 and no padding: the encoding of
// the OAuth state, the PKCE values and ID-token payloads. Written here because the strict
// decoding rules (no padding, zero unused bits) are part of what a payload must satisfy.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv_auth::base64url {

// Never fails; 32 bytes give 43 characters.
std::string encode(std::string_view bytes);

// The decoded bytes, or nullopt for any "=", a character outside the alphabet, a length
// that leaves one character in the last group, or non-zero unused bits in the last one.
std::optional<std::string> decode(std::string_view text);

}  // namespace qv_auth::base64url
