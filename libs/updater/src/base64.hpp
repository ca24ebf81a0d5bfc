// The updater's Base64 (the minisign files, the manifest's and settings' Base64 texts) is the
// program's one standard, padded Base64.
#pragma once

#include "qv_support/base64.hpp"

namespace qv_shell::updater {
namespace base64 = qv_support::base64;
}  // namespace qv_shell::updater
