// AT-SPI 2 roles and states, as numbered on the accessibility bus, and how roles map onto
// the accessibility role names of the element model ("AXButton", "AXTextField", ...), so a
// snapshot means the same on every platform. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv_platform::atspi {

// The roles this layer treats specially (AT-SPI's numbering).
inline constexpr std::uint32_t kRoleAlert = 2;
inline constexpr std::uint32_t kRoleDialog = 16;
inline constexpr std::uint32_t kRoleFiller = 20;
inline constexpr std::uint32_t kRoleFrame = 23;
inline constexpr std::uint32_t kRoleComboBox = 11;
inline constexpr std::uint32_t kRoleList = 31;
inline constexpr std::uint32_t kRoleListItem = 32;
inline constexpr std::uint32_t kRoleMenu = 33;
inline constexpr std::uint32_t kRoleMenuBar = 34;
inline constexpr std::uint32_t kRolePasswordText = 40;
inline constexpr std::uint32_t kRolePopupMenu = 41;
inline constexpr std::uint32_t kRoleTableCell = 56;
inline constexpr std::uint32_t kRoleText = 61;
inline constexpr std::uint32_t kRoleWindow = 69;
inline constexpr std::uint32_t kRoleListBox = 98;
inline constexpr std::uint32_t kRoleApplication = 75;
inline constexpr std::uint32_t kRoleEntry = 79;
inline constexpr std::uint32_t kRoleDocumentWeb = 95;
inline constexpr std::uint32_t kRoleCheckBox = 7;
inline constexpr std::uint32_t kRoleLabel = 29;
inline constexpr std::uint32_t kRolePanel = 39;
inline constexpr std::uint32_t kRolePushButton = 43;
inline constexpr std::uint32_t kRoleRadioButton = 44;
inline constexpr std::uint32_t kRoleSlider = 51;
inline constexpr std::uint32_t kRoleSpinButton = 52;
inline constexpr std::uint32_t kRoleTable = 55;
inline constexpr std::uint32_t kRoleToggleButton = 62;
inline constexpr std::uint32_t kRoleTree = 65;
inline constexpr std::uint32_t kRoleTreeTable = 66;
inline constexpr std::uint32_t kRoleParagraph = 73;
inline constexpr std::uint32_t kRoleCaption = 81;
inline constexpr std::uint32_t kRoleSection = 85;
inline constexpr std::uint32_t kRoleLink = 88;
inline constexpr std::uint32_t kRoleStatic = 116;
inline constexpr std::uint32_t kRolePushButtonMenu = 129;

// State bits (bit n of the 64-bit state set is state n).
inline constexpr std::uint32_t kStateActive = 1;
inline constexpr std::uint32_t kStateFocused = 12;
inline constexpr std::uint32_t kStateMultiLine = 17;
inline constexpr std::uint32_t kStateShowing = 25;
inline constexpr std::uint32_t kStateVisible = 30;

constexpr bool has_state(std::uint64_t states, std::uint32_t state) {
  return ((states >> state) & 1u) != 0;
}

// The role name of an element with AT-SPI role `role`. A text or entry is an "AXTextArea"
// when `multi_line`, else an "AXTextField"; a menu is an "AXMenuBarItem" when its parent's
// role (`parent_role`) is a menu bar and an "AXMenuItem" inside another menu. Roles without
// a counterpart are "AXUnknown".
std::string_view ax_role(std::uint32_t role, bool multi_line = false,
                         std::optional<std::uint32_t> parent_role = std::nullopt);

// Whether an element of AT-SPI role `role` is a top-level window of its application.
bool is_window_role(std::uint32_t role);

}  // namespace qv_platform::atspi
