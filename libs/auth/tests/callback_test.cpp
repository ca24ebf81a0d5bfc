#include "qv_auth/callback.hpp"

#include <gtest/gtest.h>

namespace qv_auth {
namespace {

TEST(ParseCallbackQuery, Failures) {
  struct Case {
    const char* query;
    const char* text;
  };
  const Case cases[] = {
      {"", "invalid oauth configuration: callback missing code"},
      {"code=abc", "invalid oauth configuration: callback missing state"},
      {"state=xyz", "invalid oauth configuration: callback missing code"},
      {"code=&state=xyz", "invalid oauth configuration: callback missing code"},
      {"code=abc&state=", "invalid oauth configuration: callback missing state"},
      // The later, empty value replaces the earlier one.
      {"code=abc&code=&state=xyz", "invalid oauth configuration: callback missing code"},
      {"code&state=xyz", "invalid oauth configuration: callback missing code"},
      {"error=access_denied", "token exchange failed: authorize error: access_denied"},
      {"error=access_denied&error_description=User+denied",
       "token exchange failed: authorize error: access_denied User denied"},
      // An error reply wins over a code and a state.
      {"code=abc&state=xyz&error=server_error",
       "token exchange failed: authorize error: server_error"},
      // Even an empty error counts; the text is trimmed.
      {"error=&code=abc&state=xyz", "token exchange failed: authorize error:"},
      {"error=x&error_description=%20%E2%80%83", "token exchange failed: authorize error: x"},
  };
  for (const auto& c : cases) {
    const auto result = parse_callback_query(c.query);
    ASSERT_FALSE(result.has_value()) << c.query;
    EXPECT_EQ(result.error().to_string(), c.text) << c.query;
  }
  EXPECT_EQ(parse_callback_query("error=a").error().kind(), AuthError::Kind::kTokenExchange);
  EXPECT_EQ(parse_callback_query("").error().kind(), AuthError::Kind::kInvalidConfig);
}

TEST(ParseCallbackQuery, DecodesValuesAndIgnoresTheRest) {
  struct Case {
    const char* query;
    CallbackParams want;
  };
  const Case cases[] = {
      {"code=abc&state=xyz", {"abc", "xyz"}},
      {"state=xyz&code=a%2Bb+c&iss=https%3A%2F%2Fx", {"a+b c", "xyz"}},
      {"&&code=1&&state=2&", {"1", "2"}},
      // A bad escape stays as written; invalid UTF-8 becomes U+FFFD.
      {"code=%zz%4&state=%FF", {"%zz%4", "\xEF\xBF\xBD"}},
      {"code=x=y&state=s", {"x=y", "s"}},
      {"code=first&code=second&state=s", {"second", "s"}},
  };
  for (const auto& c : cases) {
    const auto result = parse_callback_query(c.query);
    ASSERT_TRUE(result.has_value()) << c.query << ": " << result.error().to_string();
    EXPECT_EQ(*result, c.want) << c.query;
  }
}

TEST(AuthError, DisplayTexts) {
  EXPECT_EQ(AuthError::invalid_config("x").to_string(), "invalid oauth configuration: x");
  EXPECT_EQ(AuthError::state_mismatch().to_string(), "csrf state mismatch");
  EXPECT_EQ(AuthError::token_exchange("y").to_string(), "token exchange failed: y");
}

}  // namespace
}  // namespace qv_auth
