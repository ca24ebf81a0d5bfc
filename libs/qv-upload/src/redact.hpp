// Masking of credentials (a bearer token, a presigned address or its query) in texts that leave
// the HTTP layer as error descriptions. Private to the library.
#pragma once

#include <string>
#include <string_view>

namespace qv_upload::http {

// `text` with every occurrence of `secret` replaced by "<redacted>"; an empty secret changes
// nothing.
inline std::string redact(std::string text, std::string_view secret) {
  constexpr std::string_view kMask = "<redacted>";
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), kMask);
    pos += kMask.size();
  }
  return text;
}

}  // namespace qv_upload::http
