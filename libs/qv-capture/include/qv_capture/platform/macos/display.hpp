// The main display's size in points and its backing scale. Stateless, thread-safe.
#pragma once

#include "qv_platform/desktop.hpp"
#include "qv_schema/metadata.hpp"

namespace qv_capture::platform::macos::display {

// Width and height in points and scale = pixel width / point width (1 when the point
// width is not above 0), each rounded half away from zero, at least 1 and saturated at
// the unsigned 32-bit maximum. Never fails.
qv_schema::metadata::ScreenResolution main_screen(
    qv_platform::Desktop& desktop = *qv_platform::system_desktop());

// The same computation from raw geometry (points and pixels).
qv_schema::metadata::ScreenResolution screen_resolution_from(
    const qv_platform::MainDisplay& display);

}  // namespace qv_capture::platform::macos::display
