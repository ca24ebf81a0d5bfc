// Standard Base64 with padding (RFC 4648 section 4) over libsodium, for the minisign files and
// the manifest's and settings' Base64 texts. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv_shell::updater::base64 {

std::string encode(std::span<const unsigned char> bytes);
inline std::string encode(std::string_view text) {
  return encode(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// The decoded bytes; nullopt for anything but exact padded Base64 (no white space).
std::optional<std::string> decode(std::string_view text);

}  // namespace qv_shell::updater::base64
