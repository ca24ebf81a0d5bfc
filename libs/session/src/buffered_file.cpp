#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "qv_session/writers.hpp"
#include "qv_support/fd.hpp"
#include "qv_support/private_files.hpp"

namespace qv_session {

std::expected<BufferedFile, int> BufferedFile::create(const std::filesystem::path& path) {
  auto fd = qv_support::open_private_file(path);
  if (!fd) return std::unexpected(fd.error());
  return BufferedFile(fd->release());
}

BufferedFile::BufferedFile(int fd) : fd_(fd), buf_(std::make_unique<char[]>(kCapacity)) {}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buf_(std::move(other.buf_)),
      len_(std::exchange(other.len_, 0)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    close_now();
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

BufferedFile::~BufferedFile() { close_now(); }

void BufferedFile::close_now() {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
  fd_ = -1;
  len_ = 0;
}

std::expected<void, int> BufferedFile::flush() {
  if (fd_ < 0) return std::unexpected(EBADF);
  if (len_ == 0) return {};
  std::size_t written = 0;
  auto ok = qv_support::write_all(fd_, std::string_view(buf_.get(), len_), &written);
  if (written > 0 && written < len_) std::memmove(buf_.get(), buf_.get() + written, len_ - written);
  len_ -= written;
  return ok;
}

std::expected<void, int> BufferedFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(EBADF);
  if (bytes.empty()) return {};
  if (len_ + bytes.size() > kCapacity) {
    if (auto ok = flush(); !ok) return ok;
  }
  if (bytes.size() >= kCapacity) {
    return qv_support::write_all(fd_, bytes);
  }
  std::memcpy(buf_.get() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return {};
}

}  // namespace qv_session
