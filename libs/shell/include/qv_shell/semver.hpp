// Semantic versions (major.minor.patch[-pre][+build]) with the standard precedence: build
// metadata is ignored, a pre-release sorts before its release, numeric identifiers compare as
// numbers and below alphanumeric ones. Plain values; thread-compatible.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv_shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers, in order
  std::string build;             // build metadata without the "+"

  // Parses the strict form (no leading "v", no leading zeros in numbers); an error text
  // naming what is wrong otherwise.
  [[nodiscard]] static std::expected<SemVer, std::string> parse(std::string_view text);
  std::string to_string() const;

  // Precedence order; build metadata does not take part.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace qv_shell
