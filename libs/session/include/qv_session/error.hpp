// The session recorder's error. Its display text is what the desktop shell shows the user,
// so every text is produced here and nowhere else. A plain value: copy and share it freely.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "qv_capture/error.hpp"
#include "qv_store/error.hpp"

namespace qv_session {

// The reasons carried by SessionError::InvalidState.
inline constexpr const char* kStartRequiresIdle = "start requires Idle state";
inline constexpr const char* kStopRequiresRecording = "stop requires Recording state";
inline constexpr const char* kSubmitRequiresStopped = "submit requires Stopped/Reviewing";
inline constexpr const char* kDiscardRequiresStopped = "discard requires Stopped/Reviewing";
inline constexpr const char* kNoActiveSession = "no active session";

class SessionError {
 public:
  enum class Kind {
    kInvalidState,      // reason(): one of the k... reasons above
    kCapture,           // capture_error(): a source's error, shown unchanged
    kStore,             // store_error(): the store's error, shown unchanged
    kIo,                // os_error(): errno of the failed operating-system call
    kSerialization,     // reason(): why writing a record failed
    kInsufficientDisk,  // free_bytes(), needed_bytes()
  };

  static SessionError InvalidState(std::string reason);
  static SessionError Capture(qv_capture::CaptureError error);
  static SessionError Store(qv_store::StoreError error);
  static SessionError Io(int os_error);
  static SessionError Serialization(std::string message);
  static SessionError InsufficientDisk(std::uint64_t free_bytes, std::uint64_t needed_bytes);

  Kind kind() const { return kind_; }
  // The reason (kInvalidState) or message (kSerialization); empty otherwise.
  const std::string& reason() const { return text_; }
  // The carried error, or nullptr for other kinds.
  const qv_capture::CaptureError* capture_error() const;
  const qv_store::StoreError* store_error() const;
  // errno of kIo; 0 otherwise.
  int os_error() const { return os_error_; }
  std::uint64_t free_bytes() const { return free_; }
  std::uint64_t needed_bytes() const { return needed_; }

  // "invalid state transition: {reason}", the capture or store error's own text,
  // "io error: {description} (os error {n})", "serialization error: {message}", or
  // "insufficient disk space: {free} bytes free on the sessions volume, need at least
  // {needed} (free up space and try again)".
  std::string to_string() const;

 private:
  explicit SessionError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::variant<std::monostate, qv_capture::CaptureError, qv_store::StoreError> inner_;
  int os_error_ = 0;
  std::uint64_t free_ = 0;
  std::uint64_t needed_ = 0;
};

}  // namespace qv_session
