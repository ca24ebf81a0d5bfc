// Checks and requests of the three privacy permissions recording needs: Screen
// Recording (video, required), Accessibility (event tap and snapshots, required) and
// Microphone (audio, optional).
//
// Plain stateless functions, safe from any thread. Checks never show a prompt;
// requests never wait for the user. None of them fails. Each takes the desktop to ask
// (the system's by default), so tests drive a fake one.
#pragma once

#include "qv_platform/desktop.hpp"

namespace qv_capture::platform::macos::permissions {

// True when the process may capture the screen.
bool screen_recording_granted(qv_platform::Desktop& desktop = *qv_platform::system_desktop());

// True when the process is a trusted accessibility client.
bool accessibility_granted(qv_platform::Desktop& desktop = *qv_platform::system_desktop());

// True only when audio capture is authorised; false for every other status and when the
// capture-device class is unavailable.
bool microphone_granted(qv_platform::Desktop& desktop = *qv_platform::system_desktop());

// Asks for screen-capture access (the system prompts while undecided); returns the
// request's answer, which callers may ignore.
bool request_screen_recording(qv_platform::Desktop& desktop = *qv_platform::system_desktop());

// Runs the trust check with the prompt option, so the system shows its dialog while the
// process is not trusted. The answer is dropped.
void request_accessibility(qv_platform::Desktop& desktop = *qv_platform::system_desktop());

// Requests audio capture access with a completion that does nothing and returns at once;
// does nothing when the capture-device class is unavailable.
void request_microphone_access(qv_platform::Desktop& desktop = *qv_platform::system_desktop());

}  // namespace qv_capture::platform::macos::permissions
