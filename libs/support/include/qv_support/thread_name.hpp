// Names the calling thread for debuggers and `ps`. Linux keeps 15 bytes of a name: longer names
// are cut there, never inside a UTF-8 character. A name that cannot be set is no failure.
#pragma once

#include <string_view>

namespace qv_support {

void set_thread_name(std::string_view name);

}  // namespace qv_support
