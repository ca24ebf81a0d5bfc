// The window permission table: which plug-in commands a page in a window may call, and the gate
// that every call from a page passes before it runs. Built once with the application context,
// read-only afterwards; safe to share between threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_shell/invoke.hpp"

namespace qv_shell {

// "Command {} not allowed by ACL" / "Command {} not found" with the full command name.
std::string command_not_allowed_text(std::string_view command);
std::string command_not_found_text(std::string_view command);

// Required interface (the table's code may add members; these stay as they are):
class PermissionTable {
 public:
  // The gate for one call from a page: nullopt when the call may go on to its plug-in or the
  // program's handler; otherwise the error text it is refused with (command_not_allowed_text).
  // The internal channel-data fetch is never refused.
  std::optional<std::string> gate(std::string_view command, std::string_view window_label,
                                  std::string_view webview_label, const Origin& origin) const;
  // (the table's data and lookup follow)
};

}  // namespace qv_shell
