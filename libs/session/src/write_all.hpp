// Private to qv_session: the one write loop behind the buffered files and metadata.json.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <expected>

namespace qv_session::detail {

// Writes all `size` bytes, retrying interrupted and short writes. Fails with errno (EIO for a
// write that took nothing); `written` then says how many bytes reached the file.
inline std::expected<void, int> write_all(int fd, const char* data, std::size_t size,
                                          std::size_t& written) {
  written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qv_session::detail
