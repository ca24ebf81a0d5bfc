#include "qv_support/percent_decode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qv_support/hex.hpp"

namespace qv_support {
namespace {

TEST(PercentDecodeTest, DecodesWholeEscapesAndKeepsTheRest) {
  struct Case {
    std::string text, bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"a%20b", "a b"},
      {"%2f%2F", "//"},               // either case
      {"%e2%82%AC", "\xe2\x82\xac"},  // bytes, not code points
      {"%C3", "\xc3"},                // invalid UTF-8 is left to the caller
      {std::string("%00", 3), std::string(1, '\0')},
      {"%", "%"},            // nothing after it
      {"%4", "%4"},          // one digit
      {"a%4", "a%4"},        // one digit at the very end
      {"%zz%4g", "%zz%4g"},  // not hex
      {"%%41", "%A"},        // only the second "%" starts an escape
      {"%2541", "%41"},      // decoded once, never twice
      {"\xff%41",
       "\xff"
       "A"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.text), c.bytes) << c.text;
}

TEST(HexDigitTest, ValuesOfAsciiDigitsOnly) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  for (const char32_t c : {U'g', U'G', U'/', U':', U'@', U'`', U'\0', U'\uff21', U'\uff10'}) {
    EXPECT_EQ(hex_digit_value(c), -1) << static_cast<unsigned>(c);
    EXPECT_FALSE(is_hex_digit(c));
  }
  EXPECT_EQ(hex_digit_value(static_cast<char>(0xc1)), -1);  // a byte above 0x7F
}

}  // namespace
}  // namespace qv_support
