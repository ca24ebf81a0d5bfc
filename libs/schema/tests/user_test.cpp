#include "qv_schema/user.hpp"

#include <gtest/gtest.h>

namespace qv_schema::user {
namespace {

TEST(SchemaUserProfileJson, LeavesOutAnAbsentName) {
  const struct {
    UserProfile profile;
    const char* text;
  } cases[] = {
      {{"u1", "a@b.c", std::nullopt}, R"({"id":"u1","email":"a@b.c"})"},
      {{"u1", "a@b.c", ""}, R"({"id":"u1","email":"a@b.c","name":""})"},
      {{"u\"1", "", "Ana\nB\xff"},
       "{\"id\":\"u\\\"1\",\"email\":\"\",\"name\":\"Ana\\nB\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.profile), c.text);
    EXPECT_EQ(json::write_compact(to_value(c.profile)), c.text);
  }
  // nlohmann's own writer throws on invalid UTF-8; the value must be safe for any writer.
  EXPECT_EQ(to_value({"i\xc3", "e", "\xff"}).dump(),
            "{\"id\":\"i\xef\xbf\xbd\",\"email\":\"e\",\"name\":\"\xef\xbf\xbd\"}");
}

TEST(SchemaUserProfileJson, ReadsObjectAndArrayForms) {
  const struct {
    const char* text;
    UserProfile profile;
  } accepted[] = {
      {R"({"email":"e","id":"i"})", {"i", "e", std::nullopt}},
      {R"({"id":"i","email":"e","name":null,"extra":[1]})", {"i", "e", std::nullopt}},
      {R"({"id":"i","email":"e","name":"N"})", {"i", "e", "N"}},
      {R"(["i","e",null])", {"i", "e", std::nullopt}},
      {R"(["i","e","N"])", {"i", "e", "N"}},
  };
  for (const auto& c : accepted) {
    auto p = user_profile_from_json(c.text);
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().to_string();
    EXPECT_EQ(*p, c.profile) << c.text;
  }
  for (const char* text :
       {R"({"id":"i"})", R"({"id":"i","email":null})", R"({"id":1,"email":"e"})",
        R"({"id":"i","email":"e","name":1})", R"({"id":"i","id":"i","email":"e"})", R"(["i","e"])",
        R"(["i","e",null,1])", "null", R"({"id":"i","email":"e"}x)"}) {
    EXPECT_FALSE(user_profile_from_json(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace qv_schema::user
