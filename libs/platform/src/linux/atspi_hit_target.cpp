#include "atspi_hit_target.hpp"

#include "atspi_roles.hpp"

namespace qv_platform::atspi {
namespace {

// Deep enough for a browser's <a><div><span>text</span></div></a>.
constexpr std::size_t kMaxLevels = 4;

bool is_text(std::uint32_t role) {
  return role == kRoleLabel || role == kRoleStatic || role == kRoleText || role == kRoleCaption;
}

bool is_plain_container(std::uint32_t role) {
  return role == kRoleSection || role == kRoleParagraph || role == kRolePanel ||
         role == kRoleFiller;
}

bool is_link_or_button(std::uint32_t role) {
  return role == kRoleLink || role == kRolePushButton || role == kRoleToggleButton ||
         role == kRolePushButtonMenu;
}

}  // namespace

bool is_popup(std::uint32_t role) {
  return role == kRoleMenu || role == kRolePopupMenu || role == kRoleWindow ||
         role == kRoleListBox || role == kRoleList || role == kRoleTreeTable;
}

std::size_t before_opened_popup(std::size_t length, const RoleAt& role_at) {
  for (std::size_t depth = 0; depth + 1 < length; ++depth) {
    if (role_at(depth) != kRoleComboBox) continue;
    const auto below = role_at(depth + 1);
    if (below && is_popup(*below)) return depth + 1;
  }
  return length;
}

std::size_t levels_to_target(const RoleAbove& role_above) {
  const auto hit = role_above(0);
  if (!hit || !is_text(*hit)) return 0;
  for (std::size_t up = 1; up <= kMaxLevels; ++up) {
    const auto role = role_above(up);
    if (!role) return 0;
    if (is_link_or_button(*role)) return up;
    if (!is_text(*role) && !is_plain_container(*role)) return 0;
  }
  return 0;
}

}  // namespace qv_platform::atspi
