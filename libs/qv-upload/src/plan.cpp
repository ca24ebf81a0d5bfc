#include "qv_upload/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qv_upload::plan {

std::expected<std::uint64_t, std::string> part_size_for(std::uint64_t size) {
  std::uint64_t p = size / kTargetPartCount + (size % kTargetPartCount != 0 ? 1 : 0);
  if (p % kPartGranularity != 0) p += kPartGranularity - p % kPartGranularity;
  if (p > kMaxPartSize) {
    return std::unexpected(fmt::format(
        "file of {} bytes is too large to upload: needs a part size above S3's {}-byte per-part "
        "maximum to stay within {} parts",
        size, kMaxPartSize, kStorePartCountLimit));
  }
  return std::max(p, kMinPlannedPartSize);
}

std::vector<PartPlan> plan_multipart(std::uint64_t total, std::uint64_t chunk_size) {
  if (chunk_size == 0) {
    std::fputs("chunk_size must be > 0\n", stderr);
    std::abort();
  }
  std::vector<PartPlan> parts;
  if (total == 0) {
    parts.push_back({0, 0, 1});
    return parts;
  }
  parts.reserve(static_cast<std::size_t>(total / chunk_size + 1));
  std::uint32_t number = 1;
  for (std::uint64_t offset = 0; offset < total; ++number) {
    const std::uint64_t len = std::min(chunk_size, total - offset);
    parts.push_back({offset, len, number});
    offset += len;
  }
  return parts;
}

std::vector<PartPlan> remaining_parts(std::span<const PartPlan> plan,
                                      std::span<const std::uint32_t> uploaded) {
  std::vector<PartPlan> left;
  for (const auto& part : plan) {
    if (std::find(uploaded.begin(), uploaded.end(), part.part_number) == uploaded.end()) {
      left.push_back(part);
    }
  }
  return left;
}

}  // namespace qv_upload::plan
