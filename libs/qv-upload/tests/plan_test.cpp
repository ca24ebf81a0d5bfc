#include "qv_upload/plan.hpp"

#include <gtest/gtest.h>

namespace qv_upload::plan {
namespace {

TEST(PartSizeFor, SizesFromTheTargetPartCount) {
  struct Case {
    std::uint64_t size;
    std::uint64_t part_size;
  };
  const Case cases[] = {
      {0, 8388608},
      {1, 8388608},
      {16777216000, 8388608},
      {16777216001, 9437184},
      {21474836480, 11534336},
      {10737418240000, 5368709120},
  };
  for (const auto& c : cases) {
    auto got = part_size_for(c.size);
    ASSERT_TRUE(got.has_value()) << c.size;
    EXPECT_EQ(*got, c.part_size) << c.size;
  }
}

TEST(PartSizeFor, TooLargeNamesSizeMaximumAndPartCap) {
  auto got = part_size_for(10737418240001);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "file of 10737418240001 bytes is too large to upload: needs a part size above S3's "
            "5368709120-byte per-part maximum to stay within 10000 parts");
}

TEST(PlanMultipart, CutsInOrderWithTheRestLast) {
  EXPECT_EQ(plan_multipart(10, 4), (std::vector<PartPlan>{{0, 4, 1}, {4, 4, 2}, {8, 2, 3}}));
  EXPECT_EQ(plan_multipart(8, 4), (std::vector<PartPlan>{{0, 4, 1}, {4, 4, 2}}));
  EXPECT_EQ(plan_multipart(0, 5), (std::vector<PartPlan>{{0, 0, 1}}));
  const auto big = plan_multipart(16777216000, 8388608);
  ASSERT_EQ(big.size(), 2000u);
  EXPECT_EQ(big.back(), (PartPlan{16777216000 - 8388608, 8388608, 2000}));
}

TEST(PlanMultipartDeathTest, ZeroChunkStops) {
  EXPECT_DEATH(plan_multipart(10, 0), "chunk_size must be > 0");
}

TEST(RemainingParts, KeepsUnsentPartsInPlanOrder) {
  const auto plan = plan_multipart(12, 4);
  const std::vector<std::uint32_t> none;
  const std::vector<std::uint32_t> all = {3, 1, 2, 2};
  const std::vector<std::uint32_t> second_and_stray = {2, 7};
  EXPECT_EQ(remaining_parts(plan, none), plan);
  EXPECT_TRUE(remaining_parts(plan, all).empty());
  EXPECT_EQ(remaining_parts(plan, second_and_stray), (std::vector<PartPlan>{{0, 4, 1}, {8, 4, 3}}));
}

}  // namespace
}  // namespace qv_upload::plan
