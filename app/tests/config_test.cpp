#include "quen_lo_app_lib/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quen_lo_app_lib::config {
namespace {

TEST(Pick, TrimsUnicodeWhiteSpaceOrFallsBack) {
  const std::string def = " https://upload.example ";
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, def},
      {"", def},
      {" \t\n ", def},
      {"\u3000\u00A0\u2028", def},                     // only Unicode white space
      {"  https://api.test/  ", "https://api.test/"},  // trailing slash stays
      {"\u2003x y\u0085", "x y"},
      {"\xFFhttps://bad", def},                              // invalid UTF-8 counts as absent
      {"\u200Bzero-width\u200B", "\u200Bzero-width\u200B"},  // ZWSP is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick(c.value, def), c.expected) << testing::PrintToString(c.value);
  }
}

TEST(EnvText, InvalidUtf8IsAbsent) {
  ::setenv("QV_TEST_ENV_TEXT", "\xC3(", 1);
  EXPECT_EQ(env_text("QV_TEST_ENV_TEXT"), std::nullopt);
  ::setenv("QV_TEST_ENV_TEXT", "", 1);
  EXPECT_EQ(env_text("QV_TEST_ENV_TEXT"), std::string());
  ::unsetenv("QV_TEST_ENV_TEXT");
  EXPECT_EQ(env_text("QV_TEST_ENV_TEXT"), std::nullopt);
}

}  // namespace
}  // namespace quen_lo_app_lib::config
