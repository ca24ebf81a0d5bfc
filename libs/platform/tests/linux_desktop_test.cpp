// The Linux desktop without a desktop: no X display, no session bus, no sound server. Each
// source must then report that it has nothing, the way the other platform's sources see a
// missing service, never crash. And the tables that give X11 input and AT-SPI roles their
// meaning in the shared event and element model.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "linux/atspi_roles.hpp"
#include "linux/x11_input_map.hpp"
#include "qv_platform/desktop.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace {

namespace tap = qv_platform::tap;
namespace x11 = qv_platform::x11;
namespace atspi = qv_platform::atspi;

// Points every service of the desktop at nothing for this process (each test runs in a
// process of its own).
class NoServices : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"}) {
      ::unsetenv(name);
    }
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ::setenv("PULSE_SERVER", (runtime_.path() / "no-server").c_str(), 1);
  }

  qv_support::testing::TempDir runtime_;
};

TEST_F(NoServices, EverySourceHasNothingAndNothingFails) {
  auto desktop = qv_platform::linux_desktop();
  EXPECT_EQ(desktop, qv_platform::system_desktop());

  // No permission gate on X11.
  EXPECT_TRUE(desktop->accessibility_trusted());
  EXPECT_TRUE(desktop->accessibility_trusted_with_prompt());
  EXPECT_EQ(desktop->microphone_authorization_status(),
            qv_platform::AuthorizationStatus::kAuthorized);
  bool answered = false;
  EXPECT_TRUE(desktop->request_microphone_access([&](bool granted) { answered = granted; }));
  EXPECT_TRUE(answered);
  // Nothing to grant, so no settings page to send the user to.
  for (auto kind :
       {qv_platform::PermissionKind::kScreen, qv_platform::PermissionKind::kAccessibility,
        qv_platform::PermissionKind::kMicrophone}) {
    EXPECT_EQ(desktop->permission_settings_address(kind), std::nullopt);
  }

  // Without a display: no screen, no frontmost application, a tap that cannot attach.
  EXPECT_FALSE(desktop->screen_capture_preflight());
  EXPECT_FALSE(desktop->request_screen_capture());
  EXPECT_EQ(desktop->main_display().width_points, 0);
  EXPECT_EQ(desktop->main_display().pixels_wide, 0u);
  EXPECT_FALSE(desktop->frontmost_application().has_value());
  auto loop = desktop->current_run_loop();
  ASSERT_NE(loop, nullptr);
  auto event_tap = desktop->create_listen_only_tap(tap::mask_bit(tap::kKeyDown),
                                                   [](std::uint32_t, const tap::TapEvent&) {});
  ASSERT_NE(event_tap, nullptr);
  EXPECT_FALSE(event_tap->add_to_run_loop(loop));

  // Without a session bus: no accessibility elements. Without a server: no microphone.
  EXPECT_EQ(desktop->create_application_element(::getpid()), nullptr);
  EXPECT_EQ(desktop->create_system_wide_element(), nullptr);
  EXPECT_EQ(desktop->default_audio_input_device(), nullptr);
}

TEST(X11InputMap, KeysMapByPositionOntoTheVirtualKeyCodes) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"AC01", 0},   // A
      {"AB01", 6},   // Z
      {"AD01", 12},  // Q
      {"AE01", 18},  // 1
      {"AE10", 29},  // 0
      {"RTRN", 36},  // Return
      {"TAB", 48},
      {"SPCE", 49},
      {"TLDE", 50},
      {"BKSP", 51},
      {"ESC", 53},
      {"LWIN", 55},  // Command
      {"LFSH", 56},
      {"CAPS", 57},
      {"LALT", 58},
      {"LCTL", 59},
      {"RALT", 61},
      {"BKSL", 42},
      {"AC12", 42},  // the ISO key left of Return is the backslash key
      {"LSGT", 10},  // the ISO key right of left Shift
      {"FK01", 122},
      {"FK12", 111},
      {"PRSC", 105},  // Print Screen is F13
      {"INS", 114},   // Insert is Help
      {"DELE", 117},
      {"HOME", 115},
      {"END", 119},
      {"PGUP", 116},
      {"PGDN", 121},
      {"LEFT", 123},
      {"RGHT", 124},
      {"DOWN", 125},
      {"UP", 126},
      {"KP0", 82},
      {"KPEN", 76},
      {"NMLK", 71},  // Num Lock is the keypad's Clear
      {"FK21", std::nullopt},
      {"I248", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(x11::virtual_keycode(name), code) << name;
}

TEST(X11InputMap, ModifierKeysymsAndFlags) {
  for (std::uint32_t sym :
       {0xffe1u /* Shift_L */, 0xffe4u /* Control_R */, 0xffe5u /* Caps */, 0xffe9u /* Alt_L */,
        0xffebu /* Super_L */, 0xfe03u /* AltGr */, 0xff7eu /* Mode_switch */}) {
    EXPECT_TRUE(x11::is_modifier_keysym(sym)) << std::hex << sym;
  }
  for (std::uint32_t sym : {0x61u /* a */, 0xff0du /* Return */, 0xff7fu /* Num_Lock */,
                            0xffbeu /* F1 */, 0xff1bu /* Escape */}) {
    EXPECT_FALSE(x11::is_modifier_keysym(sym)) << std::hex << sym;
  }

  EXPECT_EQ(x11::tap_flags({}), 0u);
  EXPECT_EQ(x11::tap_flags({.shift = true}), tap::kFlagShift);
  EXPECT_EQ(x11::tap_flags({.control = true}), tap::kFlagControl);
  EXPECT_EQ(x11::tap_flags({.mod1 = true}), tap::kFlagAlternate);
  EXPECT_EQ(x11::tap_flags({.mod5 = true}), tap::kFlagAlternate);  // AltGr is Option
  EXPECT_EQ(x11::tap_flags({.mod4 = true}), tap::kFlagCommand);    // Super is Command
  EXPECT_EQ(x11::tap_flags({.shift = true, .control = true, .mod1 = true, .mod4 = true}),
            tap::kFlagShift | tap::kFlagControl | tap::kFlagAlternate | tap::kFlagCommand);
}

TEST(X11InputMap, ButtonsAndWheelSteps) {
  struct Case {
    unsigned button;
    bool press;
    std::optional<x11::ButtonEvent> expected;
  };
  const std::vector<Case> cases = {
      {1, true, x11::ButtonEvent{tap::kLeftMouseDown, 0, 0, 0}},
      {1, false, x11::ButtonEvent{tap::kLeftMouseUp, 0, 0, 0}},
      {3, true, x11::ButtonEvent{tap::kRightMouseDown, 1, 0, 0}},
      {3, false, x11::ButtonEvent{tap::kRightMouseUp, 1, 0, 0}},
      {2, true, x11::ButtonEvent{tap::kOtherMouseDown, 2, 0, 0}},
      {2, false, x11::ButtonEvent{tap::kOtherMouseUp, 2, 0, 0}},
      {8, true, x11::ButtonEvent{tap::kOtherMouseDown, 3, 0, 0}},  // back
      {9, false, x11::ButtonEvent{tap::kOtherMouseUp, 4, 0, 0}},   // forward
      {12, true, x11::ButtonEvent{tap::kOtherMouseDown, 7, 0, 0}},
      {4, true, x11::ButtonEvent{tap::kScrollWheel, 0, 1, 0}},   // wheel up
      {5, true, x11::ButtonEvent{tap::kScrollWheel, 0, -1, 0}},  // wheel down
      {6, true, x11::ButtonEvent{tap::kScrollWheel, 0, 0, 1}},   // left
      {7, true, x11::ButtonEvent{tap::kScrollWheel, 0, 0, -1}},  // right
      {4, false, std::nullopt},
      {7, false, std::nullopt},
      {0, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = x11::button_event(c.button, c.press);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.button << " " << c.press;
    if (!got) continue;
    EXPECT_EQ(got->type, c.expected->type) << c.button;
    EXPECT_EQ(got->button_number, c.expected->button_number) << c.button;
    EXPECT_EQ(got->axis1, c.expected->axis1) << c.button;
    EXPECT_EQ(got->axis2, c.expected->axis2) << c.button;
  }

  EXPECT_EQ(x11::motion_type(0), tap::kMouseMoved);
  EXPECT_EQ(x11::motion_type(1u << 1), tap::kLeftMouseDragged);
  EXPECT_EQ(x11::motion_type(1u << 3), tap::kRightMouseDragged);
  EXPECT_EQ(x11::motion_type((1u << 1) | (1u << 3)), tap::kLeftMouseDragged);
  EXPECT_EQ(x11::motion_type(1u << 2), tap::kOtherMouseDragged);
  EXPECT_EQ(x11::motion_type(1u << 8), tap::kOtherMouseDragged);
}

TEST(AtspiRoles, MapOntoTheElementModelsRoleNames) {
  struct Case {
    std::uint32_t role;
    bool multi_line;
    std::optional<std::uint32_t> parent;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {atspi::kRoleApplication, false, std::nullopt, "AXApplication"},
      {atspi::kRoleFrame, false, std::nullopt, "AXWindow"},
      {atspi::kRoleDialog, false, std::nullopt, "AXWindow"},
      {43, false, std::nullopt, "AXButton"},       // push button
      {7, false, std::nullopt, "AXCheckBox"},      // check box
      {62, false, std::nullopt, "AXCheckBox"},     // toggle button
      {44, false, std::nullopt, "AXRadioButton"},  // radio button
      {37, false, std::nullopt, "AXRadioButton"},  // page tab
      {38, false, std::nullopt, "AXTabGroup"},     // page tab list
      {atspi::kRoleText, false, std::nullopt, "AXTextField"},
      {atspi::kRoleText, true, std::nullopt, "AXTextArea"},
      {atspi::kRoleEntry, false, std::nullopt, "AXTextField"},
      {atspi::kRolePasswordText, false, std::nullopt, "AXTextField"},
      {29, false, std::nullopt, "AXStaticText"},  // label
      {88, false, std::nullopt, "AXLink"},
      {11, false, std::nullopt, "AXComboBox"},
      {51, false, std::nullopt, "AXSlider"},
      {52, false, std::nullopt, "AXIncrementor"},  // spin button
      {35, false, std::nullopt, "AXMenuItem"},
      {atspi::kRoleMenu, false, atspi::kRoleMenuBar, "AXMenuBarItem"},
      {atspi::kRoleMenu, false, atspi::kRoleMenu, "AXMenuItem"},
      {atspi::kRoleMenu, false, std::nullopt, "AXMenu"},
      {atspi::kRoleListItem, false, atspi::kRoleListBox, "AXRow"},
      {atspi::kRoleListItem, false, 31u, "AXGroup"},  // an item of a plain list
      {91, false, std::nullopt, "AXRow"},             // tree item
      {56, false, std::nullopt, "AXCell"},            // table cell
      {39, false, std::nullopt, "AXGroup"},           // panel
      {95, false, std::nullopt, "AXWebArea"},         // web document
      {129, false, std::nullopt, "AXMenuButton"},
      {67, false, std::nullopt, "AXUnknown"},
      {500, false, std::nullopt, "AXUnknown"},  // a role newer than this table
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atspi::ax_role(c.role, c.multi_line, c.parent), c.expected) << c.role;
  }
  EXPECT_TRUE(atspi::is_window_role(atspi::kRoleFrame));
  EXPECT_TRUE(atspi::is_window_role(atspi::kRoleDialog));
  EXPECT_FALSE(atspi::is_window_role(43));
}

}  // namespace
