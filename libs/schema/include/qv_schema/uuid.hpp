// Session identifiers: random (version 4) UUIDs and their 36-character text form.
// Plain value; `new_v4` is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv_schema {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A new random UUID (version 4, RFC 4122 variant) from the system's secure random source.
  // Never fails; the process aborts if no secure random source answers at all.
  static Uuid new_v4();

  // Accepts exactly 36 characters, hex digits (either case) in groups 8-4-4-4-12 separated by
  // "-"; nullopt otherwise.
  static std::optional<Uuid> parse(std::string_view text);

  // Lower-case hex in groups 8-4-4-4-12 separated by "-".
  std::string to_string() const;

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace qv_schema
