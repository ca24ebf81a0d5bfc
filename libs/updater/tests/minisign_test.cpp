#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "qv_shell/updater.hpp"
#include "qv_support/base64.hpp"
#include "support.hpp"

namespace {

using namespace qv_shell::updater::minisign;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

std::string decode(std::string_view b64) {
  std::string out(b64.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(),
                              b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST(MinisignKeys, PublicKeyFileHasTheSettingsFormAndRoundTrips) {
  const KeyPair pair = generate_key_pair();
  const std::string text = pair.public_key.file_text();
  const auto l = lines(text);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "untrusted comment: minisign public key " + pair.public_key.key_id_hex());
  EXPECT_EQ(pair.public_key.key_id_hex().size(), 16u);
  const std::string raw = decode(l[1]);
  ASSERT_EQ(raw.size(), 42u);
  EXPECT_EQ(raw.substr(0, 2), "Ed");
  EXPECT_EQ(std::memcmp(raw.data() + 2, pair.public_key.key_id.data(), 8), 0);
  EXPECT_EQ(std::memcmp(raw.data() + 10, pair.public_key.key.data(), 32), 0);

  // The settings carry the Base64 of the whole file: 152 characters.
  const std::string setting = qv_updater_test::public_key_setting(pair.public_key);
  EXPECT_EQ(setting.size(), 152u);
  auto parsed = PublicKey::from_base64_file(setting);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->key, pair.public_key.key);
  EXPECT_EQ(parsed->key_id, pair.public_key.key_id);
}

TEST(MinisignKeys, SecretKeyFileRoundTripsAndDetectsDamage) {
  const KeyPair pair = generate_key_pair();
  const std::string text = pair.secret_key.file_text();
  auto parsed = SecretKey::from_file_text(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->key, pair.secret_key.key);
  EXPECT_EQ(parsed->public_key().key, pair.public_key.key);

  auto l = lines(text);
  std::string raw = decode(l[1]);
  raw[100] ^= 1;  // inside the secret key
  auto damaged = SecretKey::from_file_text(l[0] + "\n" + qv_support::base64::encode(raw) + "\n");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "the secret key's checksum does not match");
}

TEST(MinisignKeys, MalformedPublicKeysAreRefused) {
  const KeyPair pair = generate_key_pair();
  const auto l = lines(pair.public_key.file_text());
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {l[1] + "\n", "a public key file has two lines"},
      {"comment: x\n" + l[1] + "\n", "expected a line starting with \"untrusted comment: \""},
      {l[0] + "\n" + l[1].substr(4) + "\n", "the public key has 39 bytes, expected 42"},
      {l[0] + "\n" + l[1] + " \n", "the public key is not Base64"},
      // Bytes of the high half are refused, not read as other characters.
      {l[0] + "\n" + l[1].substr(0, 8) + "\xff" + l[1].substr(9) + "\n",
       "the public key is not Base64"},
      {l[0] + "\n" + l[1].substr(0, 55) + "\x80" + "\n", "the public key is not Base64"},
      {l[0] + "\n" + "RUQ" + l[1].substr(3) + "\n", "the public key is not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    auto key = PublicKey::from_file_text(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error(), c.error) << c.text;
  }
  EXPECT_EQ(PublicKey::from_base64_file("not base64!").error(), "the public key is not Base64");
}

TEST(MinisignSignature, BothFormsVerifyFromTextAndFromAFile) {
  const KeyPair pair = generate_key_pair();
  const std::string message = "release archive bytes";
  for (const Algorithm algorithm : {Algorithm::kPrehashed, Algorithm::kLegacy}) {
    const Signature sig = sign(pair.secret_key, bytes(message), algorithm,
                               "timestamp:1700000000\tfile:a.tar.gz", "signature from a test key");
    auto parsed = Signature::parse(sig.file_text());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->algorithm, algorithm);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1700000000\tfile:a.tar.gz");
    EXPECT_TRUE(verify(pair.public_key, *parsed, bytes(message)));
    const int fd = qv_updater_test::fd_with(message);
    EXPECT_TRUE(verify_file(pair.public_key, *parsed, fd));
    ::close(fd);
  }
}

// The prehashed form signs BLAKE2b-512 of the file and the global signature covers the
// signature followed by the trusted comment: checked here with libsodium directly, so a
// signature that only our own verifier accepts cannot pass.
TEST(MinisignSignature, LayoutMatchesTheFormat) {
  const KeyPair pair = generate_key_pair();
  const std::string message(100000, 'x');
  const int fd = qv_updater_test::fd_with(message);
  auto sig = sign_file(pair.secret_key, fd, "trusted", "untrusted");
  ::close(fd);
  ASSERT_TRUE(sig) << sig.error();
  const auto l = lines(sig->file_text());
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "untrusted comment: untrusted");
  EXPECT_EQ(l[2], "trusted comment: trusted");
  const std::string raw = decode(l[1]);
  ASSERT_EQ(raw.size(), 74u);
  EXPECT_EQ(raw.substr(0, 2), "ED");
  EXPECT_EQ(std::memcmp(raw.data() + 2, pair.public_key.key_id.data(), 8), 0);

  unsigned char hash[64];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), nullptr, 0);
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw.data() + 10),
                                        hash, sizeof hash, pair.public_key.key.data()),
            0);
  const std::string global = decode(l[3]);
  const std::string covered = raw.substr(10) + "trusted";
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                        reinterpret_cast<const unsigned char*>(covered.data()),
                                        covered.size(), pair.public_key.key.data()),
            0);
}

TEST(MinisignSignature, EveryAlterationIsCaught) {
  const KeyPair pair = generate_key_pair();
  const KeyPair other = generate_key_pair();
  const std::string message = "the archive";
  struct Case {
    const char* name;
    std::function<void(Signature&, std::string&, PublicKey&)> alter;
    std::string error;
  };
  const Case cases[] = {
      {"message changed", [](Signature&, std::string& m, PublicKey&) { m[0] ^= 1; },
       "the file does not match its signature"},
      {"signature changed", [](Signature& s, std::string&, PublicKey&) { s.signature[5] ^= 1; },
       "the file does not match its signature"},
      {"trusted comment changed",
       [](Signature& s, std::string&, PublicKey&) { s.trusted_comment += "!"; },
       "the trusted comment does not match its signature"},
      {"global signature changed",
       [](Signature& s, std::string&, PublicKey&) { s.global_signature[0] ^= 1; },
       "the trusted comment does not match its signature"},
      {"form switched",
       [](Signature& s, std::string&, PublicKey&) { s.algorithm = Algorithm::kLegacy; },
       "the file does not match its signature"},
      {"another key with the same id",
       [&](Signature&, std::string&, PublicKey& k) { k.key = other.public_key.key; },
       "the file does not match its signature"},
  };
  for (const auto& c : cases) {
    Signature sig = sign(pair.secret_key, bytes(message), Algorithm::kPrehashed, "tc", "uc");
    std::string m = message;
    PublicKey key = pair.public_key;
    c.alter(sig, m, key);
    auto result = verify(key, sig, bytes(m));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }

  const Signature by_other =
      sign(other.secret_key, bytes(message), Algorithm::kPrehashed, "tc", "uc");
  auto result = verify(pair.public_key, by_other, bytes(message));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the signature was made with another key (key id " +
                                other.public_key.key_id_hex() + ", expected " +
                                pair.public_key.key_id_hex() + ")");
}

TEST(MinisignSignature, MalformedFilesAreRefused) {
  const KeyPair pair = generate_key_pair();
  const std::string good =
      sign(pair.secret_key, bytes("x"), Algorithm::kPrehashed, "tc", "uc").file_text();
  const auto l = lines(good);
  std::string unknown = decode(l[1]);
  unknown[1] = 'X';
  const std::string unknown_b64 = qv_support::base64::encode(unknown);
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {l[0] + "\n" + l[1] + "\n" + l[2] + "\n", "a signature file has four lines"},
      {"x" + l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n",
       "expected a line starting with \"untrusted comment: \""},
      {l[0] + "\n" + l[1] + "\n" + "comment: tc\n" + l[3] + "\n",
       "expected a line starting with \"trusted comment: \""},
      {l[0] + "\n" + l[1].substr(0, 96) + "\n" + l[2] + "\n" + l[3] + "\n",
       "the signature has 72 bytes, expected 74"},
      {l[0] + "\n" + unknown_b64 + "\n" + l[2] + "\n" + l[3] + "\n", "unknown signature algorithm"},
      {l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + "%%%%\n", "the global signature is not Base64"},
      {l[0] + "\n" + "\xc3" + l[1].substr(1) + "\n" + l[2] + "\n" + l[3] + "\n",
       "the signature is not Base64"},
  };
  for (const auto& c : cases) {
    auto sig = Signature::parse(c.text);
    ASSERT_FALSE(sig) << c.text;
    EXPECT_EQ(sig.error(), c.error) << c.text;
  }
  // Windows line ends and a missing final line end are still the same file.
  std::string crlf;
  for (const auto& line : l) crlf += line + "\r\n";
  EXPECT_TRUE(Signature::parse(crlf));
  EXPECT_TRUE(Signature::parse(good.substr(0, good.size() - 1)));
}

}  // namespace
