#include <gtest/gtest.h>

#include <limits>

#include "qv_capture/platform/macos/display.hpp"
#include "qv_capture/platform/macos/permissions.hpp"
#include "qv_platform/testing/fake_desktop.hpp"

namespace {

namespace display = qv_capture::platform::macos::display;
namespace permissions = qv_capture::platform::macos::permissions;
using qv_platform::AuthorizationStatus;
using qv_platform::MainDisplay;
using qv_platform::testing::FakeDesktop;
using qv_schema::metadata::ScreenResolution;

TEST(CaptureMainScreen, FromDisplayGeometry) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  const struct {
    const char* name;
    MainDisplay display;
    ScreenResolution expected;
  } cases[] = {
      {"retina", {1440, 900, 2880}, {1440, 900, 2}},
      {"half point rounds away from zero", {1439.5, 899.4, 1439}, {1440, 899, 1}},
      {"zero size", {0, 0, 0}, {1, 1, 1}},
      {"zero pixels", {1920, 1080, 0}, {1920, 1080, 1}},
      {"negative bounds", {-5, -3, 100}, {1, 1, 1}},
      {"scale rounds", {1000, 500, 2500}, {1000, 500, 3}},
      {"saturates", {1e12, 5e9, 4'000'000'000'000ull}, {kMax, kMax, 4}},
      {"huge scale saturates", {0.5, 1, 4'000'000'000ull}, {1, 1, kMax}},
  };
  for (const auto& c : cases) {
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->set_main_display(c.display);
    EXPECT_EQ(display::main_screen(*desktop), c.expected) << c.name;
  }
}

TEST(CapturePermissions, ChecksReadTheDesktopWithoutPrompting) {
  FakeDesktop desktop;
  desktop.set_screen_capture_granted(false);
  desktop.set_accessibility_trusted(false);
  EXPECT_FALSE(permissions::screen_recording_granted(desktop));
  EXPECT_FALSE(permissions::accessibility_granted(desktop));
  desktop.set_screen_capture_granted(true);
  desktop.set_accessibility_trusted(true);
  EXPECT_TRUE(permissions::screen_recording_granted(desktop));
  EXPECT_TRUE(permissions::accessibility_granted(desktop));
  EXPECT_EQ(desktop.screen_capture_requests(), 0u);
  EXPECT_EQ(desktop.accessibility_prompts(), 0u);
  EXPECT_EQ(desktop.microphone_requests(), 0u);
}

TEST(CapturePermissions, MicrophoneIsGrantedOnlyWhenAuthorised) {
  const struct {
    AuthorizationStatus status;
    bool granted;
  } cases[] = {
      {AuthorizationStatus::kNotDetermined, false}, {AuthorizationStatus::kRestricted, false},
      {AuthorizationStatus::kDenied, false},        {AuthorizationStatus::kAuthorized, true},
      {static_cast<AuthorizationStatus>(7), false},
  };
  for (const auto& c : cases) {
    FakeDesktop desktop;
    desktop.set_microphone_status(c.status);
    EXPECT_EQ(permissions::microphone_granted(desktop), c.granted) << static_cast<int>(c.status);
  }
  FakeDesktop desktop;
  desktop.set_microphone_status(AuthorizationStatus::kAuthorized);
  desktop.fail(FakeDesktop::Fault::kCaptureDeviceClass);
  EXPECT_FALSE(permissions::microphone_granted(desktop));
}

TEST(CapturePermissions, Requests) {
  FakeDesktop desktop;
  // Microphone: never asked, then allowed in the dialog, granted on the next check.
  EXPECT_FALSE(permissions::microphone_granted(desktop));
  permissions::request_microphone_access(desktop);
  EXPECT_EQ(desktop.microphone_requests(), 1u);
  EXPECT_TRUE(permissions::microphone_granted(desktop));

  // Without the capture-device class the request does nothing.
  FakeDesktop no_class;
  no_class.fail(FakeDesktop::Fault::kCaptureDeviceClass);
  permissions::request_microphone_access(no_class);
  EXPECT_EQ(no_class.microphone_requests(), 0u);

  // Screen recording: the request's answer is returned.
  desktop.set_screen_capture_granted(false);
  desktop.set_screen_capture_request_answer(false);
  EXPECT_FALSE(permissions::request_screen_recording(desktop));
  desktop.set_screen_capture_request_answer(true);
  EXPECT_TRUE(permissions::request_screen_recording(desktop));
  EXPECT_EQ(desktop.screen_capture_requests(), 2u);

  // Accessibility: prompts only while untrusted.
  desktop.set_accessibility_trusted(true);
  permissions::request_accessibility(desktop);
  EXPECT_EQ(desktop.accessibility_prompts(), 0u);
  desktop.set_accessibility_trusted(false);
  permissions::request_accessibility(desktop);
  EXPECT_EQ(desktop.accessibility_prompts(), 1u);
}

TEST(CapturePermissions, LinuxDesktopGrantsWhatItCannotGate) {
  auto& linux_desktop = *qv_platform::linux_desktop();
  EXPECT_TRUE(permissions::accessibility_granted(linux_desktop));
  EXPECT_TRUE(permissions::microphone_granted(linux_desktop));
  permissions::request_accessibility(linux_desktop);
  permissions::request_microphone_access(linux_desktop);
  // Screen capture needs an X display; main_screen never goes below 1.
  const auto screen = display::main_screen(linux_desktop);
  EXPECT_GE(screen.width, 1u);
  EXPECT_GE(screen.scale, 1u);
  if (std::getenv("DISPLAY") == nullptr) {
    EXPECT_FALSE(permissions::screen_recording_granted(linux_desktop));
    EXPECT_EQ(screen, (ScreenResolution{1, 1, 1}));
  }
}

}  // namespace
