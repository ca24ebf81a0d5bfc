#include "qv_platform/desktop.hpp"

#include <gtest/gtest.h>

#include "qv_platform/testing/fake_desktop.hpp"

TEST(LinuxDesktop, CapturesNothingButRuns) {
  auto desktop = qv_platform::linux_desktop();
  EXPECT_FALSE(desktop->frontmost_application().has_value());
}
