// The one error type of all capture code. Its display texts reach the user unchanged
// (through the recorder's error), so they are produced here and nowhere else.
// A plain value: copy and share it freely.
#pragma once

#include <string>

namespace qv_capture {

// Labels of the permissions a source may find missing.
inline constexpr const char* kScreenRecordingLabel = "Screen Recording";
inline constexpr const char* kMicrophoneLabel = "Microphone";
inline constexpr const char* kAccessibilityInputLabel = "Accessibility / Input Monitoring";

class CaptureError {
 public:
  enum class Kind {
    kPermissionDenied,  // detail: the permission's label
    kUnavailable,       // detail: message; a source is missing, cannot start or produced nothing
    kIo,                // os_error: errno of the failed operating-system call
    kOther,             // detail: message; encoding, serialisation, a source's own threads
  };

  static CaptureError PermissionDenied(std::string label);
  static CaptureError Unavailable(std::string message);
  static CaptureError Io(int os_error);
  static CaptureError Other(std::string message);

  Kind kind() const { return kind_; }
  // The label or message; empty for kIo.
  const std::string& detail() const { return detail_; }
  // The errno of kIo; 0 otherwise.
  int os_error() const { return os_error_; }

  // "permission not granted: {label}", "capture source unavailable: {message}",
  // "io error: {description} (os error {n})", or the message alone for kOther.
  std::string to_string() const;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  CaptureError(Kind kind, std::string detail, int os_error)
      : kind_(kind), detail_(std::move(detail)), os_error_(os_error) {}

  Kind kind_;
  std::string detail_;
  int os_error_ = 0;
};

}  // namespace qv_capture
