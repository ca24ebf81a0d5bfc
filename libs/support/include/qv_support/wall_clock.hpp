// Wall-clock time: signed 64-bit milliseconds since the Unix epoch, the one type of every stored
// time. Safe from any thread.
#pragma once

#include <cstdint>

namespace qv_support::wall_clock {

// The system clock now, in whole milliseconds since the Unix epoch (truncated); 0 when the clock
// reads earlier than the epoch.
[[nodiscard]] std::int64_t now_ms();

// now_ms() sampled once per process (at the first call) together with the monotonic clock, then
// advanced by the monotonic clock alone: it never goes backwards within a run, whatever is done to
// the system clock. Saturates at the limits of the type.
[[nodiscard]] std::int64_t steady_now_ms();

}  // namespace qv_support::wall_clock
