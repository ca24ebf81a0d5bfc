#include "qv_support/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv_support::base64 {
namespace {

TEST(Base64Test, EncodesEachRemainderInBothAlphabets) {
  struct Case {
    std::string bytes, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.standard);
    EXPECT_EQ(decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(encode_url(c.bytes), c.url);
    EXPECT_EQ(decode_url(c.url), c.bytes) << c.url;
  }
}

// Only the one canonical spelling decodes: a looser reader would accept signatures and tokens
// that differ from what was signed or issued.
TEST(Base64Test, RefusesEveryNonCanonicalText) {
  const char* standard_bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding surplus
      "Zm9v====",  // padding after a whole group
      "====",      // padding alone
      "Z===",      // one character in the last group
      "Zh==",      // unused bits set
      "Zg==Zg==",  // text after the padding
      "Zm9v\n",    // white space
      "Zm 9v",     // white space inside
      "-_8=",      // the URL-safe alphabet
  };
  for (const char* text : standard_bad) EXPECT_EQ(decode(text), std::nullopt) << text;
  // "Zh" and "Zm9" leave unused low bits that are not zero.
  const char* url_bad[] = {"Zg==", "Zm9v=", "Z",    "Zm9vY", "Zh",    "Zm9",
                           "Zm+v", "Zm/v",  "Zm 9", "+/8",   "Zm9v\n"};
  for (const char* text : url_bad) EXPECT_EQ(decode_url(text), std::nullopt) << text;
}

// Every byte outside the alphabet is refused wherever it stands, the high half included (a
// table indexed by a signed char would read those as other characters).
TEST(Base64Test, RefusesEveryByteOutsideTheAlphabet) {
  constexpr std::string_view kStandard =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view kUrl =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    if (kStandard.find(c) == std::string_view::npos && c != '=') {
      for (const std::string& text :
           {std::string{c} + "m9v", "Zm9v" + std::string{c} + "g==", "Zm" + std::string{c} + "="}) {
        EXPECT_EQ(decode(text), std::nullopt) << "byte " << i;
      }
    }
    if (kUrl.find(c) == std::string_view::npos) {
      EXPECT_EQ(decode_url(std::string{c} + "m9v"), std::nullopt) << "byte " << i;
      EXPECT_EQ(decode_url("Zm" + std::string{c}), std::nullopt) << "byte " << i;
    }
  }
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string bytes = all.substr(0, n);
    EXPECT_EQ(decode(encode(bytes)), bytes);
    EXPECT_EQ(decode_url(encode_url(bytes)), bytes);
  }
}

}  // namespace
}  // namespace qv_support::base64
