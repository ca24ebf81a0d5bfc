#include "qv_support/private_files.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace qv_support {

std::expected<UniqueFd, int> open_private_file(const std::filesystem::path& path, int flags) {
  // O_EXCL first tells whether this call made the file, so a failure can take it away again.
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | flags, kPrivateFileMode));
  const bool created = fd.valid();
  if (!created) {
    if (errno != EEXIST) return std::unexpected(errno);
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, kPrivateFileMode));
    if (!fd.valid()) return std::unexpected(errno);
  }
  // The mask may have taken bits the owner needs, and an existing file may have had more.
  if (::fchmod(fd.get(), kPrivateFileMode) != 0) {
    const int error = errno;
    if (created) ::unlink(path.c_str());
    return std::unexpected(error);
  }
  return fd;
}

std::expected<void, int> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return std::unexpected(ENOENT);
  // The missing part of the path, deepest last.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path at = dir;
  struct stat st {};
  while (!at.empty() && ::stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(errno);
    missing.push_back(at);
    const auto parent = at.parent_path();
    if (parent == at) break;
    at = parent;
  }
  if (missing.empty() && !S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
      return std::unexpected(errno);
    }
    if (::chmod(it->c_str(), kPrivateDirMode) != 0) return std::unexpected(errno);
  }
  if (missing.empty() && ::chmod(dir.c_str(), kPrivateDirMode) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

}  // namespace qv_support
