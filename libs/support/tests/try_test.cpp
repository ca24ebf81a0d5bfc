#include "qv_support/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace {

struct Wide {
  std::string text;
  Wide(std::string t) : text(std::move(t)) {}  // NOLINT: converts on purpose
};

std::expected<std::unique_ptr<int>, std::string> make(bool ok) {
  if (!ok) return std::unexpected(std::string("make failed"));
  return std::make_unique<int>(7);
}

std::expected<void, std::string> check(bool ok) {
  if (!ok) return std::unexpected(std::string("check failed"));
  return {};
}

std::expected<int, std::string> use(bool check_ok, bool make_ok, int* reached) {
  QV_TRY(check(check_ok));
  ++*reached;
  QV_TRY_ASSIGN(auto value, make(make_ok));  // a move-only value moves out
  ++*reached;
  return *value;
}

std::expected<int, std::string> number(bool ok) {
  if (!ok) return std::unexpected(std::string("make failed"));
  return 7;
}

// The error converts to the caller's error type the way std::expected converts it; an existing
// variable can take the value.
std::expected<int, Wide> widen(bool ok) {
  int out = 0;
  QV_TRY_ASSIGN(out, number(ok));
  return out;
}

TEST(TryTest, PassesTheFirstErrorUpAndStopsThere) {
  int reached = 0;
  EXPECT_EQ(use(true, true, &reached), 7);
  EXPECT_EQ(reached, 2);
  reached = 0;
  EXPECT_EQ(use(false, true, &reached), std::unexpected(std::string("check failed")));
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(use(true, false, &reached), std::unexpected(std::string("make failed")));
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(widen(true).value(), 7);
  EXPECT_EQ(widen(false).error().text, "make failed");
}

}  // namespace
