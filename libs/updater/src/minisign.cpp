// The minisign file formats:
//   public key   "untrusted comment: ..." / Base64("Ed" | key id[8] | Ed25519 public key[32])
//   secret key   "untrusted comment: ..." / Base64("Ed" | kdf[2] | "B2" | salt[32] | opslimit[8] |
//                memlimit[8] | key id[8] | Ed25519 secret key[64] | BLAKE2b-256 checksum[32])
//   signature    "untrusted comment: ..." / Base64("Ed"|"ED" | key id[8] | signature[64]) /
//                "trusted comment: ..." / Base64(signature over signature[64] | trusted comment)
#include <fmt/format.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "qv_shell/updater.hpp"
#include "qv_support/base64.hpp"
#include "qv_support/os_error.hpp"
#include "qv_support/try.hpp"

namespace qv_shell::updater::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only when the system has no usable random source; nothing can be signed or
    // checked safely then.
    if (sodium_init() < 0) std::abort();
  });
}

std::span<const unsigned char> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Splits a text file into lines, accepting "\r\n" and a missing final line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<std::string, std::string> comment(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) {
    return std::unexpected(fmt::format("expected a line starting with \"{}\"", prefix));
  }
  return std::string(line.substr(prefix.size()));
}

std::expected<std::string, std::string> decode_line(std::string_view line, std::size_t size,
                                                    std::string_view what) {
  auto bytes = qv_support::base64::decode(line);
  if (!bytes) return std::unexpected(fmt::format("the {} is not Base64", what));
  if (bytes->size() != size) {
    return std::unexpected(
        fmt::format("the {} has {} bytes, expected {}", what, bytes->size(), size));
  }
  return std::move(*bytes);
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

std::string hex_id(const KeyId& id) {
  // minisign shows the id as a little-endian 64-bit number.
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

std::array<std::uint8_t, 64> blake2b_512(std::span<const std::byte> message) {
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash(hash.data(), hash.size(),
                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                     nullptr, 0);
  return hash;
}

std::expected<std::array<std::uint8_t, 64>, std::string> blake2b_512_file(int fd) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<unsigned char> buffer(1 << 16);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(qv_support::os_error_text(errno));
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

std::array<std::uint8_t, 32> secret_key_checksum(const SecretKey& key) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
  crypto_generichash_update(&state, key.key_id.data(), key.key_id.size());
  crypto_generichash_update(&state, key.key.data(), key.key.size());
  std::array<std::uint8_t, 32> sum{};
  crypto_generichash_final(&state, sum.data(), sum.size());
  return sum;
}

std::array<std::uint8_t, 64> detached(const SecretKey& key, const unsigned char* message,
                                      std::size_t size) {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message, size, key.key.data());
  return sig;
}

std::array<std::uint8_t, 64> global_signature(const SecretKey& key,
                                              const std::array<std::uint8_t, 64>& signature,
                                              std::string_view trusted_comment) {
  std::string signed_part(reinterpret_cast<const char*>(signature.data()), signature.size());
  signed_part += trusted_comment;
  const auto bytes = bytes_of(signed_part);
  return detached(key, bytes.data(), bytes.size());
}

std::string single_line(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

std::expected<void, std::string> check_global(const PublicKey& key, const Signature& sig) {
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()),
                          sig.signature.size());
  signed_part += sig.trusted_comment;
  const auto bytes = bytes_of(signed_part);
  if (crypto_sign_verify_detached(sig.global_signature.data(), bytes.data(), bytes.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the trusted comment does not match its signature");
  }
  return {};
}

std::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& sig) {
  if (sig.key_id != key.key_id) {
    return std::unexpected(
        fmt::format("the signature was made with another key (key id {}, expected {})",
                    hex_id(sig.key_id), hex_id(key.key_id)));
  }
  return {};
}

std::expected<void, std::string> check_detached(const PublicKey& key, const Signature& sig,
                                                const unsigned char* message, std::size_t size) {
  if (crypto_sign_verify_detached(sig.signature.data(), message, size, key.key.data()) != 0) {
    return std::unexpected("the file does not match its signature");
  }
  return {};
}

}  // namespace

std::expected<PublicKey, std::string> PublicKey::from_file_text(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2) return std::unexpected("a public key file has two lines");
  QV_TRY(comment(lines[0], kUntrusted));
  QV_TRY_ASSIGN(const auto& raw, decode_line(lines[1], 2 + 8 + 32, "public key"));
  if (!raw.starts_with("Ed")) return std::unexpected("the public key is not an Ed25519 key");
  PublicKey key;
  copy_to(key.key_id, std::string_view(raw).substr(2, 8));
  copy_to(key.key, std::string_view(raw).substr(10, 32));
  return key;
}

std::expected<PublicKey, std::string> PublicKey::from_base64_file(std::string_view text) {
  auto file = qv_support::base64::decode(text);
  if (!file) return std::unexpected("the public key is not Base64");
  return from_file_text(*file);
}

std::string PublicKey::file_text() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  raw.append(reinterpret_cast<const char*>(key.data()), key.size());
  return fmt::format("{}minisign public key {}\n{}\n", kUntrusted, key_id_hex(),
                     qv_support::base64::encode(raw));
}

std::string PublicKey::key_id_hex() const { return hex_id(key_id); }

std::expected<SecretKey, std::string> SecretKey::from_file_text(std::string_view text) {
  ensure_sodium();
  const auto lines = split_lines(text);
  if (lines.size() != 2) return std::unexpected("a secret key file has two lines");
  QV_TRY(comment(lines[0], kUntrusted));
  QV_TRY_ASSIGN(const auto& raw, decode_line(lines[1], kSecretKeyBytes, "secret key"));
  const std::string_view r(raw);
  if (!r.starts_with("Ed") || r.substr(4, 2) != "B2") {
    return std::unexpected("the secret key is not an Ed25519 key");
  }
  if (r.substr(2, 2) != std::string_view("\0\0", 2)) {
    return std::unexpected("the secret key is encrypted; only unencrypted keys are supported");
  }
  SecretKey key;
  copy_to(key.key_id, r.substr(54, 8));
  copy_to(key.key, r.substr(62, 64));
  const auto sum = secret_key_checksum(key);
  if (sodium_memcmp(sum.data(), r.substr(126, 32).data(), sum.size()) != 0) {
    sodium_memzero(key.key.data(), key.key.size());
    return std::unexpected("the secret key's checksum does not match");
  }
  return key;
}

std::string SecretKey::file_text() const {
  ensure_sodium();
  std::string raw = "Ed";
  raw.append(2, '\0');  // no key derivation: the key is stored as is
  raw += "B2";
  raw.append(32 + 8 + 8, '\0');  // salt, opslimit, memlimit: unused without derivation
  raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  raw.append(reinterpret_cast<const char*>(key.data()), key.size());
  const auto sum = secret_key_checksum(*this);
  raw.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  std::string text = fmt::format("{}minisign secret key {} (unencrypted)\n{}\n", kUntrusted,
                                 hex_id(key_id), qv_support::base64::encode(raw));
  sodium_memzero(raw.data(), raw.size());
  return text;
}

PublicKey SecretKey::public_key() const {
  PublicKey pub;
  pub.key_id = key_id;
  crypto_sign_ed25519_sk_to_pk(pub.key.data(), key.data());
  return pub;
}

KeyPair generate_key_pair() {
  ensure_sodium();
  KeyPair pair;
  randombytes_buf(pair.secret_key.key_id.data(), pair.secret_key.key_id.size());
  crypto_sign_keypair(pair.public_key.key.data(), pair.secret_key.key.data());
  pair.public_key.key_id = pair.secret_key.key_id;
  return pair;
}

std::expected<Signature, std::string> Signature::parse(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4) return std::unexpected("a signature file has four lines");
  Signature sig;
  QV_TRY_ASSIGN(auto untrusted, comment(lines[0], kUntrusted));
  sig.untrusted_comment = std::move(untrusted);
  QV_TRY_ASSIGN(const auto& raw, decode_line(lines[1], 2 + 8 + 64, "signature"));
  const std::string_view r(raw);
  if (r.starts_with("ED")) {
    sig.algorithm = Algorithm::kPrehashed;
  } else if (r.starts_with("Ed")) {
    sig.algorithm = Algorithm::kLegacy;
  } else {
    return std::unexpected("unknown signature algorithm");
  }
  copy_to(sig.key_id, r.substr(2, 8));
  copy_to(sig.signature, r.substr(10, 64));
  QV_TRY_ASSIGN(auto trusted, comment(lines[2], kTrusted));
  sig.trusted_comment = std::move(trusted);
  QV_TRY_ASSIGN(auto global, decode_line(lines[3], 64, "global signature"));
  copy_to(sig.global_signature, global);
  return sig;
}

std::string Signature::file_text() const {
  std::string raw = algorithm == Algorithm::kPrehashed ? "ED" : "Ed";
  raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  raw.append(reinterpret_cast<const char*>(signature.data()), signature.size());
  return fmt::format("{}{}\n{}\n{}{}\n{}\n", kUntrusted, untrusted_comment,
                     qv_support::base64::encode(raw), kTrusted, trusted_comment,
                     qv_support::base64::encode(global_signature));
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::byte> message) {
  ensure_sodium();
  if (auto ok = check_key_id(key, sig); !ok) return ok;
  if (sig.algorithm == Algorithm::kPrehashed) {
    const auto hash = blake2b_512(message);
    if (auto ok = check_detached(key, sig, hash.data(), hash.size()); !ok) return ok;
  } else if (auto ok = check_detached(
                 key, sig, reinterpret_cast<const unsigned char*>(message.data()), message.size());
             !ok) {
    return ok;
  }
  return check_global(key, sig);
}

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& sig, int fd) {
  ensure_sodium();
  if (auto ok = check_key_id(key, sig); !ok) return ok;
  if (sig.algorithm == Algorithm::kPrehashed) {
    auto hash = blake2b_512_file(fd);
    if (!hash) return std::unexpected(fmt::format("cannot read the file: {}", hash.error()));
    if (auto ok = check_detached(key, sig, hash->data(), hash->size()); !ok) return ok;
    return check_global(key, sig);
  }
  // The plain form signs the whole file, which Ed25519 must see in one piece.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(
        fmt::format("cannot read the file: {}", qv_support::os_error_text(errno)));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return verify(key, sig, {});
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    return std::unexpected(
        fmt::format("cannot read the file: {}", qv_support::os_error_text(errno)));
  }
  auto result = verify(key, sig, std::span(static_cast<const std::byte*>(map), size));
  ::munmap(map, size);
  return result;
}

std::expected<void, std::string> verify_trusted_comment(const PublicKey& key,
                                                        const Signature& sig) {
  ensure_sodium();
  if (auto ok = check_key_id(key, sig); !ok) return ok;
  return check_global(key, sig);
}

Signature sign(const SecretKey& key, std::span<const std::byte> message, Algorithm algorithm,
               std::string trusted_comment, std::string untrusted_comment) {
  ensure_sodium();
  Signature sig;
  sig.algorithm = algorithm;
  sig.key_id = key.key_id;
  sig.untrusted_comment = single_line(std::move(untrusted_comment));
  sig.trusted_comment = single_line(std::move(trusted_comment));
  if (algorithm == Algorithm::kPrehashed) {
    const auto hash = blake2b_512(message);
    sig.signature = detached(key, hash.data(), hash.size());
  } else {
    sig.signature =
        detached(key, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  }
  sig.global_signature = global_signature(key, sig.signature, sig.trusted_comment);
  return sig;
}

std::expected<Signature, std::string> sign_file(const SecretKey& key, int fd,
                                                std::string trusted_comment,
                                                std::string untrusted_comment) {
  ensure_sodium();
  auto hash = blake2b_512_file(fd);
  if (!hash) return std::unexpected(fmt::format("cannot read the file: {}", hash.error()));
  Signature sig;
  sig.algorithm = Algorithm::kPrehashed;
  sig.key_id = key.key_id;
  sig.untrusted_comment = single_line(std::move(untrusted_comment));
  sig.trusted_comment = single_line(std::move(trusted_comment));
  sig.signature = detached(key, hash->data(), hash->size());
  sig.global_signature = global_signature(key, sig.signature, sig.trusted_comment);
  return sig;
}

}  // namespace qv_shell::updater::minisign
