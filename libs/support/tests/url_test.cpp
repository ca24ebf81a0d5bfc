#include <gtest/gtest.h>

#include "qv_support/url.hpp"

namespace {
TEST(UrlTest, Placeholder) { EXPECT_TRUE(qv_support::parse_url("http://a/")); }
}  // namespace
