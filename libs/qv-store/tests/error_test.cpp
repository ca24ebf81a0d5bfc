// Display texts of store errors and the quoted form of stored texts inside them.
#include "qv_store/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv_store {
namespace {

TEST(StoreError, DisplayTextsCarryTheirPrefix) {
  EXPECT_EQ(StoreError::sqlite(5, "database is locked").to_string(),
            "sqlite error: database is locked");
  EXPECT_EQ(StoreError::json("bad").to_string(), "serialization error: bad");
  EXPECT_EQ(StoreError::corrupt("unknown os \"x\"").to_string(), "corrupt data: unknown os \"x\"");

  const auto conversion = StoreError::conversion(8, StoreError::corrupt("why"));
  EXPECT_EQ(conversion.kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(conversion.sqlite_code(), 0);
  ASSERT_NE(conversion.cause(), nullptr);
  EXPECT_EQ(conversion.cause()->to_string(), "corrupt data: why");
  EXPECT_EQ(conversion.to_string(),
            "sqlite error: conversion failed for column 8: corrupt data: why");
  EXPECT_EQ(StoreError::sqlite(1, "x").cause(), nullptr);
}

TEST(StoreError, QuotedFormEscapesWhatCannotBePrinted) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  for (const Case& c : {
           Case{"beos", "\"beos\""},
           Case{"", "\"\""},
           Case{"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
           Case{"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
           Case{std::string("nul\0end", 7), "\"nul\\0end\""},
           Case{"bell\x07", "\"bell\\u{7}\""},
           Case{"del\x7f", "\"del\\u{7f}\""},
           Case{"zero\u200bwidth", "\"zero\\u{200b}width\""},
           Case{"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
           Case{"bad\xff", "\"bad\\x{ff}\""},
       }) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace qv_store
