#include "qv_capture/platform/macos/permissions.hpp"

namespace qv_capture::platform::macos::permissions {

bool screen_recording_granted(qv_platform::Desktop& desktop) {
  return desktop.screen_capture_preflight();
}

bool accessibility_granted(qv_platform::Desktop& desktop) {
  return desktop.accessibility_trusted();
}

bool microphone_granted(qv_platform::Desktop& desktop) {
  return desktop.microphone_authorization_status() == qv_platform::AuthorizationStatus::kAuthorized;
}

bool request_screen_recording(qv_platform::Desktop& desktop) {
  return desktop.request_screen_capture();
}

void request_accessibility(qv_platform::Desktop& desktop) {
  (void)desktop.accessibility_trusted_with_prompt();
}

void request_microphone_access(qv_platform::Desktop& desktop) {
  // The decision reaches the application only through later microphone_granted() calls.
  (void)desktop.request_microphone_access([](bool) {});
}

}  // namespace qv_capture::platform::macos::permissions
