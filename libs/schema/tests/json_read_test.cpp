#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "qv_schema/json.hpp"

namespace qv_schema::json {
namespace {

std::string nested(char open, char close, std::size_t depth) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(SchemaParse, AcceptsOneValueWithJsonWhiteSpaceAround) {
  for (const char* text : {"null", " \t\r\n true \n", "[]", "{}", "\"\"", "0", "-1.5e-3",
                           R"({"a":[1,{"b":null}],"a":2})"}) {
    EXPECT_TRUE(parse(text).has_value()) << text;
  }
}

TEST(SchemaParse, RejectsWhatIsNotExactlyOneWellFormedValue) {
  const char* cases[] = {
      "",
      "   ",
      "nul",
      "True",
      "[1,]",
      "{\"a\":1,}",
      "[1 2]",
      "{\"a\" 1}",
      "{a:1}",
      "'a'",
      "1 2",
      "{} {}",
      "[]x",
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "0x10",
      "NaN",
      "Infinity",
      "\"\\x\"",
      "\"abc",
      "\f1",
      "\xc2\xa0"
      "1",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "[\"\x01\"]",
      "\"\xff\"",
      "\"\xed\xa0\x80\"",
      "{\"a\":1",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse(text).has_value()) << text;
  }
}

TEST(SchemaParse, KeepsIntegersApartFromOtherNumbers) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
    double d;
  } cases[] = {
      {"0", 0, 0, 0.0},
      {"4294967296", 4294967296u, 4294967296, 4294967296.0},
      {"18446744073709551615", UINT64_MAX, std::nullopt, 18446744073709551615.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"-1", std::nullopt, -1, -1.0},
      {"-9223372036854775808", std::nullopt, INT64_MIN, -9223372036854775808.0},
      {"-0", std::nullopt, std::nullopt, -0.0},
      {"1.0", std::nullopt, std::nullopt, 1.0},
      {"1e0", std::nullopt, std::nullopt, 1.0},
      {"1E+2", std::nullopt, std::nullopt, 100.0},
      {"1e400", std::nullopt, std::nullopt, HUGE_VAL},
      {"-1e400", std::nullopt, std::nullopt, -HUGE_VAL},
      {"1e-400", std::nullopt, std::nullopt, 0.0},
      {"0.0000001e-400", std::nullopt, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->kind(), Value::Kind::kNumber);
    EXPECT_EQ(v->as_u64(), c.u64) << c.text;
    EXPECT_EQ(v->as_i64(), c.i64) << c.text;
    EXPECT_EQ(v->as_double(), c.d) << c.text;
  }
}

TEST(SchemaParse, DecodesStringEscapesToUtf8) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00")");
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(v->as_string(), nullptr);
  EXPECT_EQ(*v->as_string(), "a\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  auto raw = parse("\"\xc3\xa9\"");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw->as_string(), "\xc3\xa9");
}

TEST(SchemaParse, KeepsObjectMembersInOrderWithRepeats) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.has_value());
  const auto* obj = v->as_object();
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(obj->size(), 3u);
  EXPECT_EQ((*obj)[0].first, "b");
  EXPECT_EQ((*obj)[1].first, "a");
  EXPECT_EQ((*obj)[2].second.as_u64(), 3u);
}

TEST(SchemaParse, CapsNestingDepth) {
  EXPECT_TRUE(parse(nested('[', ']', kMaxDepth)).has_value());
  EXPECT_FALSE(parse(nested('[', ']', kMaxDepth + 1)).has_value());
  // Deep hostile input fails cleanly rather than exhausting the stack.
  EXPECT_FALSE(parse(nested('[', ']', 100000)).has_value());
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parse(objects).has_value());
}

constexpr std::array<std::string_view, 3> kFields = {"first", "second", "third"};

TEST(SchemaRecordFields, FindsFieldsInObjectOrArrayForm) {
  auto obj = parse(R"({"third":3,"other":{"x":[1,{"y":1,"y":2}]},"first":1})");
  ASSERT_TRUE(obj.has_value());
  auto f = record_fields(*obj, kFields, 3, "R");
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  EXPECT_EQ((*f)[0]->as_u64(), 1u);
  EXPECT_EQ((*f)[1], nullptr);
  EXPECT_EQ((*f)[2]->as_u64(), 3u);

  auto arr = parse("[1,2]");
  ASSERT_TRUE(arr.has_value());
  auto short_form = record_fields(*arr, kFields, 2, "R");
  ASSERT_TRUE(short_form.has_value());
  EXPECT_EQ((*short_form)[1]->as_u64(), 2u);
  EXPECT_EQ((*short_form)[2], nullptr);
  EXPECT_FALSE(record_fields(*arr, kFields, 3, "R").has_value());
}

TEST(SchemaRecordFields, RejectsRepeatedKeysLengthsAndOtherValues) {
  for (const char* text : {R"({"first":1,"first":1})", R"({"x":1,"x":1})", "[1,2,3,4]", "[1]",
                           "null", "1", "\"first\"", "true"}) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_FALSE(record_fields(*v, kFields, 2, "R").has_value()) << text;
  }
}

TEST(SchemaFieldReaders, CheckTypesAndRanges) {
  auto v = parse(R"([null,"s",4294967295,4294967296,-1,1.0,[]])");
  ASSERT_TRUE(v.has_value());
  const auto& a = *v->as_array();
  EXPECT_FALSE(required_string(nullptr, "f").has_value());
  EXPECT_FALSE(required_string(&a[0], "f").has_value());
  EXPECT_EQ(required_string(&a[1], "f").value(), "s");
  EXPECT_EQ(optional_string(nullptr, "f").value(), std::nullopt);
  EXPECT_EQ(optional_string(&a[0], "f").value(), std::nullopt);
  EXPECT_FALSE(optional_string(&a[2], "f").has_value());
  EXPECT_EQ(required_u32(&a[2], "f").value(), 4294967295u);
  EXPECT_FALSE(required_u32(&a[3], "f").has_value());
  EXPECT_EQ(required_u64(&a[3], "f").value(), 4294967296u);
  EXPECT_FALSE(required_u64(&a[4], "f").has_value());
  EXPECT_FALSE(required_u64(&a[5], "f").has_value());
  EXPECT_FALSE(required_u64(&a[0], "f").has_value());
  EXPECT_EQ(optional_u64(&a[0], "f").value(), std::nullopt);
  EXPECT_FALSE(optional_u64(&a[4], "f").has_value());
  EXPECT_TRUE(required_array(&a[6], "f").has_value());
  EXPECT_FALSE(required_array(&a[0], "f").has_value());
}

}  // namespace
}  // namespace qv_schema::json
