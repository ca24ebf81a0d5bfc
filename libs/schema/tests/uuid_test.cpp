#include "qv_schema/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qv_schema {
namespace {

TEST(SchemaUuid, NewV4IsRandomVersion4InLowerCaseGroups) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = Uuid::new_v4();
    EXPECT_EQ(u.bytes()[6] >> 4, 4);
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
    const std::string text = u.to_string();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t j = 0; j < text.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(text[j], '-');
      } else {
        EXPECT_TRUE((text[j] >= '0' && text[j] <= '9') || (text[j] >= 'a' && text[j] <= 'f'))
            << text;
      }
    }
    EXPECT_EQ(text[14], '4');
    EXPECT_TRUE(seen.insert(text).second);
    EXPECT_EQ(Uuid::parse(text), u);
  }
}

TEST(SchemaUuid, ParsesOnlyTheHyphenatedForm) {
  const auto u = Uuid::parse("0F8C2A4E-6b1d-4c3e-9a57-2d8e4f1b3c60");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->to_string(), "0f8c2a4e-6b1d-4c3e-9a57-2d8e4f1b3c60");
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  for (const char* bad :
       {"", "0f8c2a4e6b1d4c3e9a572d8e4f1b3c60", "0f8c2a4e-6b1d-4c3e-9a57-2d8e4f1b3c6",
        "0f8c2a4e-6b1d-4c3e-9a57-2d8e4f1b3c600", "{0f8c2a4e-6b1d-4c3e-9a57-2d8e4f1b3c}",
        "0f8c2a4e-6b1d-4c3e-9a57_2d8e4f1b3c60", "0f8c2a4g-6b1d-4c3e-9a57-2d8e4f1b3c60",
        "0f8c2a4e-6b1d4-c3e-9a57-2d8e4f1b3c60", "../../etc/passwd-xxxxxxxxxxxxxxxxxxx"}) {
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qv_schema
