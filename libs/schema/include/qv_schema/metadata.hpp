// Session metadata (metadata.json) and the rule that derives the recording size from the
// screen. Plain values and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv_schema/uuid.hpp"

namespace qv_schema::metadata {

enum class Os : std::uint8_t { Macos = 0, Windows = 1, Linux = 2 };
enum class ResolutionMode : std::uint8_t { P1080 = 0, P1440 = 1, Native = 2 };

// "macos", "windows", "linux".
const char* to_string(Os os);
// "1080p", "1440p", "native".
const char* to_string(ResolutionMode mode);
// The inverse of to_string(Os); nullopt for any other text (exact, case-sensitive).
std::optional<Os> os_from_string(std::string_view text);

// The main display: size in points and whole pixels per point.
struct ScreenResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t scale = 0;
  friend bool operator==(const ScreenResolution&, const ScreenResolution&) = default;
};

struct VideoInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  ResolutionMode resolution_mode = ResolutionMode::P1080;
  friend bool operator==(const VideoInfo&, const VideoInfo&) = default;

  // The recording size for `screen` in `mode`: pixel size (saturating, at least 2), capped at
  // 1920 / 2560 wide for 1080p / 1440p with the height from the aspect ratio computed in
  // single precision, both made even; native keeps the pixel size made even; `fps` and `mode`
  // copied. Never fails.
  static VideoInfo for_target(ScreenResolution screen, ResolutionMode mode, std::uint32_t fps);
};

struct SessionMetadata {
  Uuid session_id;
  std::uint32_t schema_version = 1;
  std::string name;
  std::optional<std::string> target_app;
  Os os = Os::Macos;
  ScreenResolution screen;
  VideoInfo video;
  std::uint64_t duration_ms = 0;
  std::uint64_t video_start_offset_ms = 0;
  bool has_audio = false;
  bool has_a11y = false;
  bool has_html = false;
  std::uint64_t dropped_events = 0;
  friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};

// The indented text of metadata.json in declared key order; it ends with "}" and no line
// feed. Never fails.
std::string to_pretty_json(const SessionMetadata& m);

}  // namespace qv_schema::metadata
