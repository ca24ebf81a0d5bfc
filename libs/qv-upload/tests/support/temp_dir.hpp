// Scratch files for the upload tests and benchmark: the shared temporary directory and file
// reader, plus writing files and making part-sized test data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "qv_support/testing/temp_dir.hpp"

namespace qv_upload::testing {

using qv_support::testing::read_file;
using qv_support::testing::TempDir;

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that differ at every offset of a part, so a misplaced or repeated part shows.
inline std::string patterned_bytes(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace qv_upload::testing
