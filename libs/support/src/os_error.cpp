#include "qv_support/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace qv_support {

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* description = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, errnum);
}

}  // namespace qv_support
