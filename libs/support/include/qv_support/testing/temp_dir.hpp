// Test-only helpers for tests and benchmarks that need scratch files on disk.
//
// TempDir makes a fresh private directory (mkdtemp, so parallel test processes never share one)
// and removes it with everything in it at scope end. A directory that cannot be made aborts the
// process: no test can run meaningfully without it. Not thread-safe; one owner per instance.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace qv_support::testing {

class TempDir {
 public:
  // `prefix` names the directory (`<prefix>-XXXXXX`) so leftovers of a crashed run show whose
  // they are; `parent` lets a benchmark put it on another file system (e.g. /dev/shm).
  explicit TempDir(std::string_view prefix = "qv-test",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "mkdtemp %s: %s\n", pattern.c_str(), std::strerror(errno));
      std::abort();
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it is missing or unreadable.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qv_support::testing
