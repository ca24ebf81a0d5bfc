// The random values of one OAuth 2 authorisation request: the `state` and the PKCE pair
// (RFC 7636, method S256). Random bytes come from OpenSSL's cryptographically secure
// generator, which keeps a generator per thread seeded from the operating system.
// Plain functions without shared state, safe to call from any thread at the same time.
#pragma once

#include <string>

namespace qv_auth {

// A new state: 32 random bytes in unpadded URL-safe Base64 (43 characters). Never fails.
std::string gen_state();

struct Pkce {
  // The code verifier; sent only in the token request.
  std::string verifier;
  // S256 challenge of the verifier (43 characters); sent only in the authorisation address.
  std::string challenge;

  // A fresh verifier (32 random bytes of its own draw, 43 characters) and its challenge.
  static Pkce generate();
  // The given verifier, unchanged and unchecked, with its challenge.
  static Pkce from_verifier(std::string verifier);

  bool operator==(const Pkce&) const = default;
};

}  // namespace qv_auth
