// The display text of an operating-system error, shared by every component's
// "io error" variants: "{description} (os error {number})".
#pragma once

#include <string>

namespace qv_support {

// Thread-safe; never fails.
std::string os_error_text(int errnum);

}  // namespace qv_support
