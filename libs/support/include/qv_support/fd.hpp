// An owned file descriptor and the one write loop for descriptors. The class is not
// shared between threads; the function is safe from any thread on its own descriptor.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>

namespace qv_support {

// Closes the descriptor it holds when destroyed or reset; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte, retrying interrupted and short writes. Fails with errno (EIO for a
// write that took nothing); `*written`, when given, then says how many bytes got through.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes,
                                                 std::size_t* written = nullptr);

}  // namespace qv_support
