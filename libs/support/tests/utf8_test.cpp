#include "qv_support/utf8.hpp"

#include <gtest/gtest.h>

namespace qv_support::utf8 {
namespace {

TEST(Utf8, SanitizeReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},                          // truncated two-byte sequence
      {"\xE2\x82", r},                      // truncated three-byte sequence is one subpart
      {"\xED\xA0\x80", r + r + r},          // surrogate: lead byte cannot continue
      {"\xC0\xAF", r + r},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82"
       "x",
       r + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid(c.in), c.in == c.out);
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAndKeepsInvalidBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\u3000a b\u00A0", "a b"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {" \xFF ", "\xFF"},                  // a bad byte is content
      {"\xC2 ", "\xC2"},                   // a truncated sequence is not U+00A0
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(trim_whitespace(in), out) << testing::PrintToString(in);
  }
}

TEST(Utf8, DecodeNextStopsAtInvalidBytes) {
  std::string s = "\xC3\xA9\xFF";
  std::size_t pos = 0;
  EXPECT_EQ(decode_next(s, pos), U'\u00E9');
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(decode_next(s, pos), std::nullopt);
  EXPECT_EQ(pos, 2u);
}

TEST(Utf8, AppendEncodesEachLengthAtItsBounds) {
  const struct {
    char32_t c;
    std::string bytes;
  } cases[] = {
      {U'\0', std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append(out, c.c);
    EXPECT_EQ(out, "x" + c.bytes) << static_cast<std::uint32_t>(c.c);
    std::size_t pos = 1;
    EXPECT_EQ(decode_next(out, pos), c.c);
    EXPECT_EQ(pos, out.size());
  }
}

}  // namespace
}  // namespace qv_support::utf8
