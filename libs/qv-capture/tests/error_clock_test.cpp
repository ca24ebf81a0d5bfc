#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "qv_capture/error.hpp"
#include "qv_capture/sync.hpp"

namespace {

using qv_capture::CaptureError;
using qv_capture::sync::MonotonicClock;

TEST(CaptureError, DisplayTexts) {
  const struct {
    CaptureError error;
    const char* text;
  } cases[] = {
      {CaptureError::PermissionDenied(qv_capture::kAccessibilityInputLabel),
       "permission not granted: Accessibility / Input Monitoring"},
      {CaptureError::PermissionDenied(qv_capture::kScreenRecordingLabel),
       "permission not granted: Screen Recording"},
      {CaptureError::Unavailable("no avfoundation screen device found"),
       "capture source unavailable: no avfoundation screen device found"},
      {CaptureError::Io(ENOENT), "io error: No such file or directory (os error 2)"},
      {CaptureError::Other("audio writer thread panicked"), "audio writer thread panicked"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(CaptureClock, ReadsWholeMillisecondsTruncated) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(MonotonicClock::to_ms(nanoseconds(0)), 0u);
  EXPECT_EQ(MonotonicClock::to_ms(nanoseconds(999'999)), 0u);
  EXPECT_EQ(MonotonicClock::to_ms(nanoseconds(1'999'900'000)), 1999u);
  EXPECT_EQ(MonotonicClock::to_ms(nanoseconds(62'000'000'001)), 62000u);
  EXPECT_EQ(MonotonicClock::to_ms(nanoseconds(-5)), 0u);
}

TEST(CaptureClock, CountsFromItsStart) {
  const auto clock = MonotonicClock::started_now();
  EXPECT_LT(clock.now_ms(), 1000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto later = clock.now_ms();
  EXPECT_GE(later, 20u);
  EXPECT_GE(clock.now_ms(), later);
  // A clock started in the past reads the time since then.
  const MonotonicClock old(std::chrono::steady_clock::now() - std::chrono::seconds(5));
  EXPECT_GE(old.now_ms(), 5000u);
}

}  // namespace
