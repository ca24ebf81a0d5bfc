#include "qv_schema/uuid.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <random>

#include "qv_support/hex.hpp"

namespace qv_schema {

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // OpenSSL's generator failing to seed is near impossible; the kernel source is the fallback.
    try {
      std::random_device rd;
      for (auto& byte : b) byte = static_cast<std::uint8_t>(rd());
    } catch (...) {
      std::abort();  // no secure randomness at all: better than colliding session ids
    }
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

namespace {

constexpr bool is_hyphen_at(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_at(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = qv_support::hex_digit_value(static_cast<unsigned char>(text[i]));
    if (v < 0) return std::nullopt;
    b[n / 2] = static_cast<std::uint8_t>(b[n / 2] << 4 | v);
    ++n;
  }
  return Uuid(b);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0xF]);
  }
  return out;
}

}  // namespace qv_schema
