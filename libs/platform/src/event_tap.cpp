#include "qv_platform/event_tap.hpp"

#include <algorithm>

namespace qv_platform::tap {

std::int64_t TapEvent::integer_value_field(std::uint32_t field) const {
  switch (field) {
    case kMouseEventButtonNumber:
      return button_number;
    case kKeyboardEventKeycode:
      return keycode;
    case kScrollWheelEventDeltaAxis1:
      return scroll_delta_axis1;
    case kScrollWheelEventDeltaAxis2:
      return scroll_delta_axis2;
    default:
      return 0;
  }
}

std::size_t TapEvent::keyboard_unicode_string(std::span<char16_t> buffer) const {
  const std::size_t n = std::min(buffer.size(), unicode.size());
  std::copy_n(unicode.begin(), n, buffer.begin());
  return unicode.size();
}

}  // namespace qv_platform::tap
