#include "qv_capture/error.hpp"

#include <fmt/format.h>

#include "qv_support/os_error.hpp"

namespace qv_capture {

CaptureError CaptureError::PermissionDenied(std::string label) {
  return CaptureError(Kind::kPermissionDenied, std::move(label), 0);
}
CaptureError CaptureError::Unavailable(std::string message) {
  return CaptureError(Kind::kUnavailable, std::move(message), 0);
}
CaptureError CaptureError::Io(int os_error) { return CaptureError(Kind::kIo, {}, os_error); }
CaptureError CaptureError::Other(std::string message) {
  return CaptureError(Kind::kOther, std::move(message), 0);
}

std::string CaptureError::to_string() const {
  switch (kind_) {
    case Kind::kPermissionDenied:
      return fmt::format("permission not granted: {}", detail_);
    case Kind::kUnavailable:
      return fmt::format("capture source unavailable: {}", detail_);
    case Kind::kIo:
      return fmt::format("io error: {}", qv_support::os_error_text(os_error_));
    case Kind::kOther:
      return detail_;
  }
  return detail_;
}

}  // namespace qv_capture
