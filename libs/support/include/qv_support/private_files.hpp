// Files and folders that only their owner may read or enter, whatever the process's
// file-creation mask: recordings hold everything a user typed and saw, passwords included.
// Safe from any thread.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "qv_support/fd.hpp"

namespace qv_support {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// Opens `path` with O_WRONLY | O_CREAT | O_CLOEXEC and `flags` (O_TRUNC by default); the file
// is 0600 afterwards, whether it was created or already existed. Fails with errno; a file this
// call created is removed again when its mode cannot be set.
[[nodiscard]] std::expected<UniqueFd, int> open_private_file(const std::filesystem::path& path,
                                                             int flags = O_TRUNC);

// Creates `dir` and any missing parents. Every directory created, and `dir` itself when it
// already existed, is 0700 afterwards; existing parents are left as they are. Fails with errno
// (ENOTDIR when a part of the path is not a directory).
[[nodiscard]] std::expected<void, int> create_private_directories(const std::filesystem::path& dir);

}  // namespace qv_support
