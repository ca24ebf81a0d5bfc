// The Linux desktop without a desktop: no X display, no session bus, no sound server. Each
// source must then report that it has nothing, the way the other platform's sources see a
// missing service, never crash. And the tables that give X11 input and AT-SPI roles their
// meaning in the shared event and element model.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "linux/atspi_hit_target.hpp"
#include "linux/atspi_roles.hpp"
#include "linux/x11_input_map.hpp"
#include "linux/x11_key_text.hpp"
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

// Every position of the table against the other platform's published key codes, written
// down here by key (not derived from the table): a wrong or swapped entry shows as a key.
TEST(X11InputMap, EveryKeyMatchesTheOtherPlatformsPublishedCode) {
  const std::map<std::string, std::int64_t> published = {
      {"A", 0x00},
      {"S", 0x01},
      {"D", 0x02},
      {"F", 0x03},
      {"H", 0x04},
      {"G", 0x05},
      {"Z", 0x06},
      {"X", 0x07},
      {"C", 0x08},
      {"V", 0x09},
      {"ISO section", 0x0A},
      {"B", 0x0B},
      {"Q", 0x0C},
      {"W", 0x0D},
      {"E", 0x0E},
      {"R", 0x0F},
      {"Y", 0x10},
      {"T", 0x11},
      {"1", 0x12},
      {"2", 0x13},
      {"3", 0x14},
      {"4", 0x15},
      {"6", 0x16},
      {"5", 0x17},
      {"=", 0x18},
      {"9", 0x19},
      {"7", 0x1A},
      {"-", 0x1B},
      {"8", 0x1C},
      {"0", 0x1D},
      {"]", 0x1E},
      {"O", 0x1F},
      {"U", 0x20},
      {"[", 0x21},
      {"I", 0x22},
      {"P", 0x23},
      {"Return", 0x24},
      {"L", 0x25},
      {"J", 0x26},
      {"'", 0x27},
      {"K", 0x28},
      {";", 0x29},
      {"\\", 0x2A},
      {",", 0x2B},
      {"/", 0x2C},
      {"N", 0x2D},
      {"M", 0x2E},
      {".", 0x2F},
      {"Tab", 0x30},
      {"Space", 0x31},
      {"`", 0x32},
      {"Delete", 0x33},
      {"Escape", 0x35},
      {"Right Command", 0x36},
      {"Command", 0x37},
      {"Shift", 0x38},
      {"Caps Lock", 0x39},
      {"Option", 0x3A},
      {"Control", 0x3B},
      {"Right Shift", 0x3C},
      {"Right Option", 0x3D},
      {"Right Control", 0x3E},
      {"F17", 0x40},
      {"Keypad .", 0x41},
      {"Keypad *", 0x43},
      {"Keypad +", 0x45},
      {"Keypad Clear", 0x47},
      {"Volume Up", 0x48},
      {"Volume Down", 0x49},
      {"Mute", 0x4A},
      {"Keypad /", 0x4B},
      {"Keypad Enter", 0x4C},
      {"Keypad -", 0x4E},
      {"F18", 0x4F},
      {"F19", 0x50},
      {"Keypad =", 0x51},
      {"Keypad 0", 0x52},
      {"Keypad 1", 0x53},
      {"Keypad 2", 0x54},
      {"Keypad 3", 0x55},
      {"Keypad 4", 0x56},
      {"Keypad 5", 0x57},
      {"Keypad 6", 0x58},
      {"Keypad 7", 0x59},
      {"F20", 0x5A},
      {"Keypad 8", 0x5B},
      {"Keypad 9", 0x5C},
      {"JIS Yen", 0x5D},
      {"JIS Underscore", 0x5E},
      {"JIS Keypad Comma", 0x5F},
      {"F5", 0x60},
      {"F6", 0x61},
      {"F7", 0x62},
      {"F3", 0x63},
      {"F8", 0x64},
      {"F9", 0x65},
      {"JIS Eisu", 0x66},
      {"F11", 0x67},
      {"JIS Kana", 0x68},
      {"F13", 0x69},
      {"F16", 0x6A},
      {"F14", 0x6B},
      {"F10", 0x6D},
      {"Context Menu", 0x6E},
      {"F12", 0x6F},
      {"F15", 0x71},
      {"Help", 0x72},
      {"Home", 0x73},
      {"Page Up", 0x74},
      {"Forward Delete", 0x75},
      {"F4", 0x76},
      {"End", 0x77},
      {"F2", 0x78},
      {"Page Down", 0x79},
      {"F1", 0x7A},
      {"Left", 0x7B},
      {"Right", 0x7C},
      {"Down", 0x7D},
      {"Up", 0x7E},
  };
  // XKB position (evdev's names) and the key a user finds there.
  const std::vector<std::pair<std::string, std::string>> positions = {
      {"AC01", "A"},
      {"AC02", "S"},
      {"AC03", "D"},
      {"AC04", "F"},
      {"AC05", "G"},
      {"AC06", "H"},
      {"AC07", "J"},
      {"AC08", "K"},
      {"AC09", "L"},
      {"AC10", ";"},
      {"AC11", "'"},
      {"AC12", "\\"},
      {"AB01", "Z"},
      {"AB02", "X"},
      {"AB03", "C"},
      {"AB04", "V"},
      {"AB05", "B"},
      {"AB06", "N"},
      {"AB07", "M"},
      {"AB08", ","},
      {"AB09", "."},
      {"AB10", "/"},
      {"AB11", "JIS Underscore"},
      {"AD01", "Q"},
      {"AD02", "W"},
      {"AD03", "E"},
      {"AD04", "R"},
      {"AD05", "T"},
      {"AD06", "Y"},
      {"AD07", "U"},
      {"AD08", "I"},
      {"AD09", "O"},
      {"AD10", "P"},
      {"AD11", "["},
      {"AD12", "]"},
      {"AE01", "1"},
      {"AE02", "2"},
      {"AE03", "3"},
      {"AE04", "4"},
      {"AE05", "5"},
      {"AE06", "6"},
      {"AE07", "7"},
      {"AE08", "8"},
      {"AE09", "9"},
      {"AE10", "0"},
      {"AE11", "-"},
      {"AE12", "="},
      {"AE13", "JIS Yen"},
      {"TLDE", "`"},
      {"BKSL", "\\"},
      {"LSGT", "ISO section"},
      {"RTRN", "Return"},
      {"TAB", "Tab"},
      {"SPCE", "Space"},
      {"BKSP", "Delete"},
      {"ESC", "Escape"},
      {"LWIN", "Command"},
      {"LMTA", "Command"},
      {"RWIN", "Right Command"},
      {"RMTA", "Right Command"},
      {"LFSH", "Shift"},
      {"RTSH", "Right Shift"},
      {"CAPS", "Caps Lock"},
      {"LALT", "Option"},
      {"RALT", "Right Option"},
      {"LCTL", "Control"},
      {"RCTL", "Right Control"},
      {"FK01", "F1"},
      {"FK02", "F2"},
      {"FK03", "F3"},
      {"FK04", "F4"},
      {"FK05", "F5"},
      {"FK06", "F6"},
      {"FK07", "F7"},
      {"FK08", "F8"},
      {"FK09", "F9"},
      {"FK10", "F10"},
      {"FK11", "F11"},
      {"FK12", "F12"},
      {"FK13", "F13"},
      {"FK14", "F14"},
      {"FK15", "F15"},
      {"FK16", "F16"},
      {"FK17", "F17"},
      {"FK18", "F18"},
      {"FK19", "F19"},
      {"FK20", "F20"},
      {"PRSC", "F13"},
      {"SYRQ", "F13"},
      {"SCLK", "F14"},
      {"PAUS", "F15"},
      {"BRK", "F15"},
      {"INS", "Help"},
      {"HELP", "Help"},
      {"HOME", "Home"},
      {"END", "End"},
      {"PGUP", "Page Up"},
      {"PGDN", "Page Down"},
      {"DELE", "Forward Delete"},
      {"LEFT", "Left"},
      {"RGHT", "Right"},
      {"DOWN", "Down"},
      {"UP", "Up"},
      {"COMP", "Context Menu"},
      {"MENU", "Context Menu"},
      {"VOL+", "Volume Up"},
      {"VOL-", "Volume Down"},
      {"MUTE", "Mute"},
      {"NMLK", "Keypad Clear"},
      {"KPDV", "Keypad /"},
      {"KPMU", "Keypad *"},
      {"KPSU", "Keypad -"},
      {"KPAD", "Keypad +"},
      {"KPEN", "Keypad Enter"},
      {"KPDL", "Keypad ."},
      {"KPEQ", "Keypad ="},
      {"KP0", "Keypad 0"},
      {"KP1", "Keypad 1"},
      {"KP2", "Keypad 2"},
      {"KP3", "Keypad 3"},
      {"KP4", "Keypad 4"},
      {"KP5", "Keypad 5"},
      {"KP6", "Keypad 6"},
      {"KP7", "Keypad 7"},
      {"KP8", "Keypad 8"},
      {"KP9", "Keypad 9"},
      {"I129", "JIS Keypad Comma"},
      {"JPCM", "JIS Keypad Comma"},
      {"MUHE", "JIS Eisu"},
      {"HJCV", "JIS Eisu"},
      {"HENK", "JIS Kana"},
      {"HNGL", "JIS Kana"},
  };
  std::set<std::int64_t> reached;
  for (const auto& [position, key] : positions) {
    ASSERT_TRUE(published.contains(key)) << key;
    EXPECT_EQ(x11::virtual_keycode(position), published.at(key)) << position << " " << key;
    reached.insert(published.at(key));
  }
  // Every published key has a position, so none is unreachable from a PC keyboard.
  for (const auto& [key, code] : published) EXPECT_TRUE(reached.contains(code)) << key;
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

// A keyboard as xkbcommon builds it from the system's layouts, typing through KeyText with
// the en_US.UTF-8 compose table.
class Keyboard {
 public:
  Keyboard(const char* layout, const char* options) {
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names{"evdev", "pc105", layout, "", options};
    keymap_ = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    state_ = keymap_ != nullptr ? xkb_state_new(keymap_) : nullptr;
    text_ = std::make_unique<x11::KeyText>(
        xkb_compose_table_new_from_locale(context_, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS));
  }
  ~Keyboard() {
    text_.reset();
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
  }
  bool ok() const { return state_ != nullptr; }
  x11::KeyText& text() { return *text_; }

  // Presses and releases each key (evdev key codes), Shift held for those marked; what each
  // press typed.
  std::vector<std::string> type(const std::vector<std::pair<xkb_keycode_t, bool>>& keys) {
    std::vector<std::string> out;
    for (auto [key, shifted] : keys) {
      if (shifted) xkb_state_update_key(state_, kShift, XKB_KEY_DOWN);
      out.push_back(text_->press(state_, key));
      xkb_state_update_key(state_, key, XKB_KEY_DOWN);
      xkb_state_update_key(state_, key, XKB_KEY_UP);
      if (shifted) xkb_state_update_key(state_, kShift, XKB_KEY_UP);
    }
    return out;
  }

  static constexpr xkb_keycode_t kShift = 50;

 private:
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  std::unique_ptr<x11::KeyText> text_;
};

TEST(X11KeyText, DeadKeysAndComposeSequencesTypeTheComposedCharacter) {
  constexpr xkb_keycode_t kAE12 = 21, kTLDE = 49, kAD03 = 26, kAD11 = 34, kAC01 = 38, kAC11 = 48,
                          kRALT = 108, kAD01 = 24;
  struct Case {
    const char* name;
    const char* layout;
    const char* options;
    std::vector<std::pair<xkb_keycode_t, bool>> keys;
    std::vector<std::string> typed;
  };
  const std::vector<Case> cases = {
      // German: acute, e; u umlaut; acute, Shift e; circumflex, a.
      {"de dead keys",
       "de",
       "",
       {{kAE12, false},
        {kAD03, false},
        {kAD11, false},
        {kAE12, false},
        {kAD03, true},
        {kTLDE, false},
        {kAC01, false}},
       {"", "é", "ü", "", "É", "", "â"}},
      // A dead key before a letter it has no accent for types nothing; the next key is
      // plain again.
      {"broken-off sequence",
       "de",
       "",
       {{kAE12, false}, {kAD01, false}, {kAD01, false}},
       {"", "", "q"}},
      // Compose (here Right Alt), apostrophe, e.
      {"compose",
       "us",
       "compose:ralt",
       {{kRALT, false}, {kAC11, false}, {kAD03, false}},
       {"", "", "é"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keyboard keyboard(c.layout, c.options);
    ASSERT_TRUE(keyboard.ok());
    EXPECT_EQ(keyboard.type(c.keys), c.typed);
  }
}

TEST(X11KeyText, ASpareKeyRemappedToACharacterTypesItUntilItIsPutBack) {
  Keyboard keyboard("us", "");
  ASSERT_TRUE(keyboard.ok());
  constexpr xkb_keycode_t kSpare = 8;  // no key of the keymap
  auto& text = keyboard.text();
  EXPECT_FALSE(text.remapped_with_symbols(kSpare));
  EXPECT_EQ(keyboard.type({{kSpare, false}}), std::vector<std::string>{""});

  // As xdotool types "é": the keysym for both levels.
  const std::uint32_t eacute = XKB_KEY_eacute;
  const std::uint32_t pair[] = {eacute, eacute};
  text.remap(kSpare, 2, pair);
  EXPECT_TRUE(text.remapped_with_symbols(kSpare));
  EXPECT_EQ(keyboard.type({{kSpare, false}, {kSpare, true}}), (std::vector<std::string>{"é", "é"}));
  // One keysym for a letter stands for both cases.
  const std::uint32_t one[] = {eacute};
  text.remap(kSpare, 1, one);
  EXPECT_EQ(keyboard.type({{kSpare, false}, {kSpare, true}}), (std::vector<std::string>{"é", "É"}));
  // A remapped dead key composes with the next key like any other.
  const std::uint32_t dead[] = {XKB_KEY_dead_acute};
  text.remap(kSpare, 1, dead);
  EXPECT_EQ(keyboard.type({{kSpare, false}, {26, false}}), (std::vector<std::string>{"", "é"}));

  const std::uint32_t none[] = {XKB_KEY_NoSymbol};
  text.remap(kSpare, 1, none);
  EXPECT_FALSE(text.remapped_with_symbols(kSpare));
  EXPECT_EQ(keyboard.type({{kSpare, false}}), std::vector<std::string>{""});
  // A remap of a key of the keymap holds until a new keymap makes the caller forget it.
  const std::uint32_t q[] = {XKB_KEY_q};
  text.remap(38, 1, q);
  EXPECT_EQ(keyboard.type({{38, false}}), std::vector<std::string>{"q"});
  text.forget_remaps();
  EXPECT_EQ(keyboard.type({{38, false}}), std::vector<std::string>{"a"});
}

TEST(AtspiHitTarget, TextInsideALinkOrButtonStandsForIt) {
  // Roles from the element hit upward (AT-SPI numbering); nullopt where one cannot be read.
  constexpr std::uint32_t kLabel = 29, kPanel = 39, kButton = 43, kText = 61, kToggle = 62,
                          kParagraph = 73, kSection = 85, kLink = 88, kStatic = 116, kFrame = 23,
                          kMenuItem = 35, kImage = 27, kList = 31;
  struct Case {
    const char* name;
    std::vector<std::optional<std::uint32_t>> up;
    std::size_t levels;
  };
  const std::vector<Case> cases = {
      {"static text in a link", {kStatic, kLink, kParagraph, kFrame}, 1},
      {"label in a button", {kLabel, kButton, kPanel, kFrame}, 1},
      {"label in a toggle button", {kLabel, kToggle}, 1},
      {"text through a section and a paragraph", {kStatic, kSection, kParagraph, kLink}, 3},
      {"text in text in a link", {kStatic, kStatic, kLink}, 2},
      {"the link itself", {kLink, kParagraph}, 0},
      {"text in a paragraph only", {kStatic, kParagraph, kSection, kFrame}, 0},
      {"text in a list item of a link", {kStatic, kList, kLink}, 0},
      {"an image in a button is not text", {kImage, kButton}, 0},
      {"text in a menu item", {kLabel, kMenuItem}, 0},
      {"too far up", {kStatic, kSection, kSection, kSection, kSection, kLink}, 0},
      {"the top of the path", {kText}, 0},
      {"an unreadable parent", {kStatic, std::nullopt, kLink}, 0},
      {"an unreadable element", {std::nullopt, kLink}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t asked = 0;
    const auto levels = atspi::levels_to_target([&](std::size_t up) {
      asked = std::max(asked, up + 1);
      return up < c.up.size() ? c.up[up] : std::nullopt;
    });
    EXPECT_EQ(levels, c.levels);
    if (c.levels > 0) {
      EXPECT_EQ(asked, c.levels + 1);  // no role above the target is read
    }
  }
}

TEST(AtspiHitTarget, APopupTheCombosPressOpenedIsNotWhatItFound) {
  // Roles of the hit test's path from its window down (AT-SPI numbering).
  constexpr std::uint32_t kFrame = 23, kFiller = 20, kCombo = 11, kMenu = 33, kMenuItem = 35,
                          kWindow = 69, kText = 61, kListBox = 98;
  struct Case {
    const char* name;
    std::vector<std::optional<std::uint32_t>> down;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"into the combo box's menu", {kFrame, kFiller, kCombo, kMenu, kMenuItem}, 3},
      {"into its list", {kFrame, kCombo, kListBox, kText}, 2},
      {"into a window it holds", {kFrame, kCombo, kWindow, kMenuItem}, 2},
      {"the combo box itself", {kFrame, kFiller, kCombo}, 3},
      {"the field of an editable combo box", {kFrame, kCombo, kText}, 3},
      {"a menu without a combo box", {kFrame, kMenu, kMenuItem}, 3},
      {"an unreadable element below it", {kFrame, kCombo, std::nullopt, kMenuItem}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(atspi::before_opened_popup(c.down.size(),
                                         [&c](std::size_t depth) {
                                           return depth < c.down.size() ? c.down[depth]
                                                                        : std::nullopt;
                                         }),
              c.kept);
  }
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
