// The default audio input of a PulseAudio server (PipeWire's PulseAudio service answers
// the same protocol): its default source, that source's own sample rate and channel count,
// and record streams delivering blocks on the client library's main-loop thread.
//
// A server is never started on this process's behalf: without one running there is no
// default input. Every wait on the server is bounded.
#pragma once

#include <memory>

#include "qv_platform/audio_input.hpp"

namespace qv_platform::pulse {

// The server's default source, or nullptr when no server answers, it has no default
// source, or the source cannot be described.
std::shared_ptr<audio::InputDevice> default_input_device();

}  // namespace qv_platform::pulse
