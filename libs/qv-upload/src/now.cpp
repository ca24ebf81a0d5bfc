#include <chrono>
#include <limits>

#include "qv_upload/worker.hpp"

namespace qv_upload::worker {
namespace {

struct Anchor {
  std::chrono::steady_clock::time_point mono;
  std::int64_t epoch_ms;
};

const Anchor& anchor() {
  // Function-local static: initialised exactly once, whichever thread calls first.
  static const Anchor value = [] {
    const auto mono = std::chrono::steady_clock::now();
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return Anchor{mono, ms < 0 ? 0 : static_cast<std::int64_t>(ms)};
  }();
  return value;
}

}  // namespace

std::int64_t now_ms() {
  const Anchor& a = anchor();
  const auto advanced = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - a.mono)
                            .count();
  std::int64_t out = 0;
  if (__builtin_add_overflow(a.epoch_ms, static_cast<std::int64_t>(advanced), &out)) {
    return advanced > 0 ? std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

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
