// Multipart arithmetic: how large a file's parts are, how a file is cut into numbered parts,
// and which parts are still to be sent. Pure functions over plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qv_upload::plan {

// One part of a multipart upload: `len` bytes at `offset`, numbered from 1 in file order.
struct PartPlan {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  std::uint32_t part_number = 0;

  friend bool operator==(const PartPlan&, const PartPlan&) = default;
};

inline constexpr std::uint64_t kTargetPartCount = 2000;
inline constexpr std::uint64_t kPartGranularity = 1048576;
inline constexpr std::uint64_t kMinPlannedPartSize = 8388608;
inline constexpr std::uint64_t kMaxPartSize = 5368709120;
inline constexpr std::uint64_t kStorePartCountLimit = 10000;

// The part size for a file of `size` bytes: ceil(size / 2000) raised to a whole MiB, at least
// 8 MiB. Fails with a display text when that would exceed the 5 GiB per-part maximum.
[[nodiscard]] std::expected<std::uint64_t, std::string> part_size_for(std::uint64_t size);

// The parts of a file of `total` bytes cut into `chunk_size` pieces (the last holds the rest).
// An empty file gives one empty part. Precondition: chunk_size > 0 (aborts otherwise).
std::vector<PartPlan> plan_multipart(std::uint64_t total, std::uint64_t chunk_size);

// Copies of the planned parts whose numbers are not in `uploaded`, in plan order.
std::vector<PartPlan> remaining_parts(std::span<const PartPlan> plan,
                                      std::span<const std::uint32_t> uploaded);

}  // namespace qv_upload::plan
