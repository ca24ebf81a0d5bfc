#include "qv_shell/semver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qv_shell {
namespace {

TEST(SemVer, ParsesAllParts) {
  auto v = SemVer::parse("0.1.1-beta.8");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 1u);
  EXPECT_THAT(v->pre, testing::ElementsAre("beta", "8"));
  EXPECT_EQ(v->build, "");
  EXPECT_EQ(v->to_string(), "0.1.1-beta.8");

  auto full = SemVer::parse("1.0.0-rc.1+build.007-x");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_THAT(full->pre, testing::ElementsAre("rc", "1"));
  EXPECT_EQ(full->build, "build.007-x");
  EXPECT_EQ(full->to_string(), "1.0.0-rc.1+build.007-x");

  auto big = SemVer::parse("18446744073709551615.0.0");
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(big->major, 18446744073709551615u);
}

TEST(SemVer, RejectsWhatTheStrictFormForbids) {
  for (const char* text : {"",
                           "1",
                           "1.2",
                           "1.2.3.4",
                           "v1.2.3",
                           "01.2.3",
                           "1.02.3",
                           "1.2.03",
                           "1.2.3-",
                           "1.2.3-beta..1",
                           "1.2.3-01",
                           "1.2.3-beta.01",
                           "1.2.3+",
                           "1.2.3+a..b",
                           "1.2.3-be_ta",
                           "1.2.3+a_b",
                           " 1.2.3",
                           "1.2.3 ",
                           "1.-2.3",
                           "18446744073709551616.0.0",
                           "1..3"}) {
    auto v = SemVer::parse(text);
    EXPECT_FALSE(v.has_value()) << '"' << text << "\" parsed as " << v->to_string();
    if (!v.has_value()) {
      EXPECT_FALSE(v.error().empty());
    }
  }
  // Leading zeros are fine in alphanumeric pre-release identifiers and in build metadata.
  EXPECT_TRUE(SemVer::parse("1.2.3-0a.00x+001").has_value());
  EXPECT_TRUE(SemVer::parse("1.2.3-0").has_value());
}

TEST(SemVer, PrecedenceFollowsTheStandardChain) {
  // Each one ranks strictly below the next.
  const std::vector<std::string> chain = {
      "0.1.1-beta.8", "0.1.1-beta.9", "0.1.1-beta.10", "0.1.1-beta.x",
      "0.1.1",        "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",   "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",        "1.0.1",        "1.1.0",         "2.0.0",
      "10.0.0"};
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    const SemVer a = SemVer::parse(chain[i]).value();
    const SemVer b = SemVer::parse(chain[i + 1]).value();
    EXPECT_TRUE(a < b) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(b > a) << chain[i + 1] << " > " << chain[i];
  }
  // Numeric identifiers longer than 64 bits still compare as numbers.
  EXPECT_LT(SemVer::parse("1.0.0-99999999999999999999").value(),
            SemVer::parse("1.0.0-100000000000000000000").value());
}

TEST(SemVer, BuildMetadataTakesNoPartInPrecedence) {
  const SemVer a = SemVer::parse("1.0.0+a").value();
  const SemVer b = SemVer::parse("1.0.0+b").value();
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a <=> b, std::strong_ordering::equal);
  EXPECT_LT(SemVer::parse("1.0.0-rc.1+zzz").value(), SemVer::parse("1.0.0+aaa").value());
}

}  // namespace
}  // namespace qv_shell
