#include "qv_support/wall_clock.hpp"

#include <chrono>
#include <limits>

namespace qv_support::wall_clock {
namespace {

struct Anchor {
  std::chrono::steady_clock::time_point mono;
  std::int64_t epoch_ms;
};

const Anchor& anchor() {
  // Function-local static: initialised exactly once, whichever thread calls first.
  static const Anchor value{std::chrono::steady_clock::now(), now_ms()};
  return value;
}

}  // namespace

std::int64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t steady_now_ms() {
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

}  // namespace qv_support::wall_clock
