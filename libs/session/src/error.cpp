#include "qv_session/error.hpp"

#include <fmt/format.h>

#include "qv_support/os_error.hpp"

namespace qv_session {

SessionError SessionError::InvalidState(std::string reason) {
  SessionError e(Kind::kInvalidState);
  e.text_ = std::move(reason);
  return e;
}

SessionError SessionError::Capture(qv_capture::CaptureError error) {
  SessionError e(Kind::kCapture);
  e.inner_ = std::move(error);
  return e;
}

SessionError SessionError::Store(qv_store::StoreError error) {
  SessionError e(Kind::kStore);
  e.inner_ = std::move(error);
  return e;
}

SessionError SessionError::Io(int os_error) {
  SessionError e(Kind::kIo);
  e.os_error_ = os_error;
  return e;
}

SessionError SessionError::Serialization(std::string message) {
  SessionError e(Kind::kSerialization);
  e.text_ = std::move(message);
  return e;
}

SessionError SessionError::InsufficientDisk(std::uint64_t free_bytes, std::uint64_t needed_bytes) {
  SessionError e(Kind::kInsufficientDisk);
  e.free_ = free_bytes;
  e.needed_ = needed_bytes;
  return e;
}

const qv_capture::CaptureError* SessionError::capture_error() const {
  return std::get_if<qv_capture::CaptureError>(&inner_);
}

const qv_store::StoreError* SessionError::store_error() const {
  return std::get_if<qv_store::StoreError>(&inner_);
}

std::string SessionError::to_string() const {
  switch (kind_) {
    case Kind::kInvalidState:
      return fmt::format("invalid state transition: {}", text_);
    case Kind::kCapture:
      return std::get<qv_capture::CaptureError>(inner_).to_string();
    case Kind::kStore:
      return std::get<qv_store::StoreError>(inner_).to_string();
    case Kind::kIo:
      return fmt::format("io error: {}", qv_support::os_error_text(os_error_));
    case Kind::kSerialization:
      return fmt::format("serialization error: {}", text_);
    case Kind::kInsufficientDisk:
      return fmt::format(
          "insufficient disk space: {} bytes free on the sessions volume, need at least {} "
          "(free up space and try again)",
          free_, needed_);
  }
  return {};
}

}  // namespace qv_session
