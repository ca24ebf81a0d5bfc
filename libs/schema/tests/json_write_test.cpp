#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "qv_schema/json.hpp"

namespace qv_schema::json {
namespace {

std::string dbl(double v) {
  std::string out;
  append_double(out, v);
  return out;
}

std::string str(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

TEST(SchemaAppendDouble, WritesTheShortestTextInPlainOrScientificForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1440.0, "1440.0"},
      {-3.25, "-3.25"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {840.25, "840.25"},
      {-0.0625, "-0.0625"},
      {840.34765625, "840.34765625"},
      {999999.99609375, "999999.99609375"},
      {1000000.0, "1000000.0"},
      {123456789.5, "123456789.5"},
      {0.5835069444444444, "0.5835069444444444"},
      {1e-5, "0.00001"},  // lowest plain exponent
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {1e15, "1000000000000000.0"},  // highest plain exponent
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1.5e20, "1.5e+20"},
      {-1.25e100, "-1.25e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dbl(c.value), c.text) << "value " << c.value;
  }
}

// The layout rule applied to to_chars' shortest scientific digits, written independently of
// the writer's fast paths.
std::string reference_text(double v) {
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view t(sci, static_cast<std::size_t>(r.ptr - sci));
  std::string out;
  if (t.front() == '-') {
    out += '-';
    t.remove_prefix(1);
  }
  const auto e = t.find('e');
  std::string digits;
  for (char c : t.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp = std::stoi(std::string(t.substr(e + 1)));
  const int n = static_cast<int>(digits.size());
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) return out + "0." + std::string(-exp - 1, '0') + digits;
    if (n <= exp + 1) return out + digits + std::string(exp + 1 - n, '0') + ".0";
    return out + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  out += digits.substr(0, 1);
  if (n > 1) out += "." + digits.substr(1);
  return out + (exp < 0 ? "e-" : "e+") + std::to_string(std::abs(exp));
}

TEST(SchemaAppendDouble, FollowsTheLayoutRuleAndReadsBackAsTheSameDouble) {
  std::mt19937_64 rng(12345);
  std::vector<double> values;
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
  }
  // Whole numbers and short binary fractions, as pointer positions usually are.
  for (int i = 0; i < 200000; ++i) {
    const auto n = static_cast<std::int64_t>(rng() >> (rng() % 64));
    const double v = static_cast<double>(n) / static_cast<double>(1u << (rng() % 12));
    values.push_back(v);
    values.push_back(-v);
  }
  // Around the bounds of the plain form.
  for (double edge : {1e-5, 1e16, 1e6}) {
    double v = edge;
    for (int i = 0; i < 50; ++i) v = std::nextafter(v, 0.0);
    for (int i = 0; i < 100; ++i, v = std::nextafter(v, HUGE_VAL)) values.push_back(v);
  }
  for (double v : values) {
    const std::string text = dbl(v);
    ASSERT_EQ(text, reference_text(v));
    double back = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc{}) << text;
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::memcmp(&v, &back, sizeof v), 0) << text;
  }
}

TEST(SchemaAppendString, EscapesOnlyWhatJsonRequires) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str(c.in), c.out);
  }
}

TEST(SchemaAppendString, WritesInvalidUtf8AsReplacementCharacter) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},              // truncated sequence: one U+FFFD
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong form
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\"\xff\n", "\"\\\"\xef\xbf\xbd\\n\""},                       // escaping still applies
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str(c.in), c.out);
  }
}

TEST(SchemaWriteCompact, SortsKeysOfGenericObjectsAtEveryLevel) {
  nlohmann::json v = nlohmann::json::object();
  v["zeta"] = 1;
  v["Alpha"] = -2;
  v["alpha"] = nlohmann::json::array({1.0, nullptr, true, "x", nlohmann::json::object()});
  v["nested"] = {{"b", 0.5}, {"a", std::numeric_limits<double>::quiet_NaN()}};
  v["\xc3\xa9"] = false;  // bytes above 0x7F sort after ASCII
  v["empty"] = nlohmann::json::array();
  EXPECT_EQ(write_compact(v),
            R"({"Alpha":-2,"alpha":[1.0,null,true,"x",{}],"empty":[],"nested":{"a":null,"b":0.5},)"
            R"("zeta":1,)"
            "\"\xc3\xa9\":false}");
}

TEST(SchemaWriteCompact, KeepsInsertionOrderOfOrderedValues) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["z"] = 1u;
  v["a"] = 1e16;
  v["m"] = "t\"";
  EXPECT_EQ(write_compact(v), R"({"z":1,"a":1e+16,"m":"t\""})");
}

TEST(SchemaWritePretty, IndentsTwoSpacesAndEndsWithoutLineFeed) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["a"] = 1;
  v["o"] = {{"x", "y"}, {"n", nullptr}};
  v["list"] = nlohmann::ordered_json::array({1, 2});
  v["none"] = nlohmann::ordered_json::object();
  v["nil"] = nlohmann::ordered_json::array();
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"o\": {\n"
            "    \"x\": \"y\",\n"
            "    \"n\": null\n"
            "  },\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"none\": {},\n"
            "  \"nil\": []\n"
            "}");
}

}  // namespace
}  // namespace qv_schema::json
