// The desktop's accessibility switch: org.a11y.Status.IsEnabled on the session bus's
// accessibility launcher (org.a11y.Bus, /org/a11y/bus). Chromium and the programs built on it
// expose no elements unless it is on, as a screen reader or the desktop's accessibility
// setting turns it on. Thread-safe.
#pragma once

#include <memory>

namespace qv_platform::atspi {

// Turns the switch on for as long as the returned handle (or another one) lives, and puts it
// back as it was when the last one is dropped or the process exits; a switch that was on
// already is left alone. nullptr when there is no session bus or launcher to ask.
std::shared_ptr<const void> hold_switch_on();

}  // namespace qv_platform::atspi
