#include "qv_auth/pkce.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "qv_support/base64.hpp"

namespace qv_auth {
namespace {

// A predictable state or verifier would defeat the flow's protection, so a source that
// cannot deliver ends the process rather than handing out weak values.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(data, static_cast<int>(n)) == 1) return out;
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = getrandom(data + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("qv_auth: no secure random source available\n", stderr);
      std::terminate();
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    std::fputs("qv_auth: SHA-256 unavailable\n", stderr);
    std::terminate();
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), len);
}

}  // namespace

std::string gen_state() { return qv_support::base64::encode_url(random_bytes(32)); }

Pkce Pkce::generate() { return from_verifier(qv_support::base64::encode_url(random_bytes(32))); }

Pkce Pkce::from_verifier(std::string verifier) {
  std::string challenge = qv_support::base64::encode_url(sha256(verifier));
  return Pkce{std::move(verifier), std::move(challenge)};
}

}  // namespace qv_auth
