#include <algorithm>
#include <limits>

#include "qv_support/wall_clock.hpp"
#include "qv_upload/worker.hpp"

namespace qv_upload::worker {

std::int64_t now_ms() { return qv_support::wall_clock::steady_now_ms(); }

std::int64_t BackoffPolicy::delay_ms(std::int64_t attempts) const {
  const std::int64_t e = std::min<std::int64_t>(std::max<std::int64_t>(attempts, 0), 30);
  std::int64_t d = 0;
  if (__builtin_mul_overflow(base_ms, std::int64_t{1} << e, &d)) {
    d = base_ms < 0 ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return std::min(max_ms, d);
}

}  // namespace qv_upload::worker
