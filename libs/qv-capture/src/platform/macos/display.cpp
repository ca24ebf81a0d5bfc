#include "qv_capture/platform/macos/display.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace qv_capture::platform::macos::display {
namespace {

// Rounded half away from zero, at least 1, saturated at the u32 maximum; NaN gives 1.
std::uint32_t to_dimension(double value) {
  const double rounded = std::round(value);
  if (!(rounded >= 1.0)) return 1;
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

qv_schema::metadata::ScreenResolution screen_resolution_from(
    const qv_platform::MainDisplay& display) {
  const double w = display.width_points;
  const double h = display.height_points;
  const double p = static_cast<double>(display.pixels_wide);
  qv_schema::metadata::ScreenResolution out;
  out.scale = w > 0 ? to_dimension(p / w) : 1;
  out.width = to_dimension(w);
  out.height = to_dimension(h);
  return out;
}

qv_schema::metadata::ScreenResolution main_screen(qv_platform::Desktop& desktop) {
  return screen_resolution_from(desktop.main_display());
}

}  // namespace qv_capture::platform::macos::display
