#include "qv_support/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace qv_support {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, int> write_all(int fd, std::string_view bytes, std::size_t* written) {
  std::size_t done = 0;
  std::expected<void, int> result;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = std::unexpected(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return result;
}

}  // namespace qv_support
