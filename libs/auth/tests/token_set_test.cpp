#include "qv_auth/token_set.hpp"

#include <gtest/gtest.h>

namespace qv_auth {
namespace {

TEST(TokenSetJson, WritesCompactInFieldOrder) {
  EXPECT_EQ(
      to_json(TokenSet{"a", "r", 3600, 1700000000}),
      R"({"access_token":"a","refresh_token":"r","expires_in":3600,"obtained_at_unix":1700000000})");
  EXPECT_EQ(to_json(TokenSet{"a\"\n\\é", std::nullopt, 0, 0}),
            "{\"access_token\":\"a\\\"\\n\\\\é\",\"expires_in\":0,\"obtained_at_unix\":0}");
}

TEST(TokenSetJson, ReadsWhatItWrites) {
  for (const TokenSet& set : {TokenSet{"a", "r", 3600, 17}, TokenSet{"", std::nullopt, 0, 0},
                              TokenSet{"x\x01y", "\xE2\x82\xAC", UINT64_MAX, UINT64_MAX}}) {
    const auto back = token_set_from_json(to_json(set));
    ASSERT_TRUE(back.has_value()) << to_json(set);
    EXPECT_EQ(*back, set);
  }
}

TEST(TokenSetJson, AcceptedForms) {
  struct Case {
    const char* text;
    TokenSet want;
  };
  const Case cases[] = {
      {R"({"expires_in":5,"access_token":"a"})", {"a", std::nullopt, 5, 0}},
      {R"({"access_token":"a","refresh_token":null,"expires_in":5,"obtained_at_unix":9})",
       {"a", std::nullopt, 5, 9}},
      {" \t\r\n{\"access_token\":\"a\",\"expires_in\":5,\"x\":{\"y\":[1,null,{}]}}\n ",
       {"a", std::nullopt, 5, 0}},
      {R"(["a","r",5,9])", {"a", "r", 5, 9}},
      {R"(["a",null,5])", {"a", std::nullopt, 5, 0}},
  };
  for (const auto& c : cases) {
    const auto got = token_set_from_json(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TokenSetJson, RejectedForms) {
  const char* cases[] = {
      R"({"access_token":"a"})",
      R"({"expires_in":5})",
      R"({"access_token":"a","expires_in":-1})",
      R"({"access_token":"a","expires_in":3600.0})",
      R"({"access_token":"a","expires_in":"3600"})",
      R"({"access_token":"a","expires_in":null})",
      R"({"access_token":"a","expires_in":1e3})",
      R"({"access_token":"a","expires_in":18446744073709551616})",
      R"({"access_token":"a","expires_in":5,"obtained_at_unix":null})",
      R"({"access_token":"a","expires_in":5,"refresh_token":7})",
      R"({"access_token":"a","access_token":"a","expires_in":5})",
      R"({"access_token":"a","expires_in":5}x)",
      R"({"access_token":"a","expires_in":5}{})",
      R"({"access_token":"a","expires_in":5,"x":[1,}})",
      R"(["a",null])",
      R"(["a",null,5,9,1])",
      R"("a")",
      "",
      "{\"access_token\":\"\xFF\",\"expires_in\":5}",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(token_set_from_json(text).has_value()) << text;
  }
}

TEST(TokenSetJson, ErrorTextsNeverQuoteTheInput) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"SECRET":null,"SECRET":{}})", "TokenSet: duplicate field"},
      {R"({"access_token":"a","expires_in":5,"SECRET":1,"SECRET":1})", "TokenSet: duplicate field"},
      {R"({"expires_in":5,"expires_in":5})", "TokenSet: duplicate field `expires_in`"},
      {R"({"access_token":"SECRET","expires_in":"SECRET"})",
       "field `expires_in`: expected an integer from 0 to 18446744073709551615"},
  };
  for (const auto& c : cases) {
    const auto got = token_set_from_json(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace qv_auth
