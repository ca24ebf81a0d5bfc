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
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                        // truncated two-byte sequence
      {"\xE2\x82", r},                    // truncated three-byte sequence is one subpart
      {"\xED\xA0\x80", r + r + r},        // surrogate: lead byte cannot continue
      {"\xC0\xAF", r + r},                // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82" "x", r + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid(c.in), c.in == c.out);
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

}  // namespace
}  // namespace qv_support::utf8
