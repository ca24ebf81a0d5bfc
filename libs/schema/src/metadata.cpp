#include "qv_schema/metadata.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "qv_schema/json.hpp"

namespace qv_schema::metadata {

const char* to_string(Os os) {
  switch (os) {
    case Os::Windows:
      return "windows";
    case Os::Linux:
      return "linux";
    case Os::Macos:
    default:
      return "macos";
  }
}

const char* to_string(ResolutionMode mode) {
  switch (mode) {
    case ResolutionMode::P1440:
      return "1440p";
    case ResolutionMode::Native:
      return "native";
    case ResolutionMode::P1080:
    default:
      return "1080p";
  }
}

std::optional<Os> os_from_string(std::string_view text) {
  if (text == "macos") return Os::Macos;
  if (text == "windows") return Os::Windows;
  if (text == "linux") return Os::Linux;
  return std::nullopt;
}

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t p = static_cast<std::uint64_t>(a) * b;
  return p > kU32Max ? kU32Max : static_cast<std::uint32_t>(p);
}

std::uint32_t at_least_two(std::uint32_t v) { return v < 3 ? 2 : v; }

// Float to unsigned 32-bit: NaN and negatives give 0, values past the range saturate.
std::uint32_t saturating_u32(float f) {
  if (std::isnan(f) || f <= 0.0f) return 0;
  if (f >= 4294967296.0f) return kU32Max;
  return static_cast<std::uint32_t>(f);
}

}  // namespace

VideoInfo VideoInfo::for_target(ScreenResolution screen, ResolutionMode mode, std::uint32_t fps) {
  const std::uint32_t pw = at_least_two(saturating_mul(screen.width, screen.scale));
  const std::uint32_t ph = at_least_two(saturating_mul(screen.height, screen.scale));
  VideoInfo out;
  out.fps = fps;
  out.resolution_mode = mode;
  if (mode == ResolutionMode::Native) {
    out.width = pw & ~1u;
    out.height = ph & ~1u;
    return out;
  }
  const std::uint32_t cap = mode == ResolutionMode::P1440 ? 2560 : 1920;
  out.width = std::min(pw, cap) & ~1u;
  // Single precision, in exactly this order: the rounding of the height depends on it.
  const float aspect = static_cast<float>(pw) / static_cast<float>(ph);
  float half = static_cast<float>(out.width) / aspect;
  half = half * 0.5f;
  half = std::round(half);
  out.height = at_least_two(saturating_u32(half) * 2u);
  return out;
}

std::string to_pretty_json(const SessionMetadata& m) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["session_id"] = m.session_id.to_string();
  v["schema_version"] = m.schema_version;
  v["name"] = m.name;
  if (m.target_app) v["target_app"] = *m.target_app;
  v["os"] = to_string(m.os);
  nlohmann::ordered_json screen = nlohmann::ordered_json::object();
  screen["width"] = m.screen.width;
  screen["height"] = m.screen.height;
  screen["scale"] = m.screen.scale;
  v["screen"] = std::move(screen);
  nlohmann::ordered_json video = nlohmann::ordered_json::object();
  video["width"] = m.video.width;
  video["height"] = m.video.height;
  video["fps"] = m.video.fps;
  video["resolution_mode"] = to_string(m.video.resolution_mode);
  v["video"] = std::move(video);
  v["duration_ms"] = m.duration_ms;
  v["video_start_offset_ms"] = m.video_start_offset_ms;
  v["has_audio"] = m.has_audio;
  v["has_a11y"] = m.has_a11y;
  v["has_html"] = m.has_html;
  v["dropped_events"] = m.dropped_events;
  return json::write_pretty(v);
}

}  // namespace qv_schema::metadata
