// What the shell's tests build their contexts from: the real permission table resolved from
// the shell's plug-in manifests plus a test plug-in "test", and real Assets over pages given as
// text (compressed here at run time).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "qv_shell/acl.hpp"
#include "qv_shell/assets.hpp"
#include "qv_shell/context.hpp"

namespace qv_shell::testing {

// Grants to the window "main", for local pages: plugin:app|version, the window plug-in's
// start_dragging and internal_toggle_maximize, the process plug-in's default set,
// plugin:updater|check, and plugin:test|echo and plugin:test|progress.
std::shared_ptr<const PermissionTable> test_permission_table();

// Assets serving `files` (path with a leading "/" to its text), pages with `policy` completed.
std::shared_ptr<const Assets> test_assets(const std::map<std::string, std::string>& files,
                                          std::optional<std::string> policy);

// Version "0.1.1-beta.8", identifier "com.olvarn.quenlo", the table above, no pages, no windows.
Context test_context();

}  // namespace qv_shell::testing
