// The one shutdown path: the window-event handler that runs when the main window is destroyed.
// It raises the shutdown signal, stops a recording that is still running (so no ffmpeg child
// keeps capturing after the application is gone) and waits for the upload worker within 5 s
// and for the recording within 15 s; everything else ends with the process.
//
// Called on the main thread once the window is gone; the waits block the event loop for at
// most the longer bound.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "quen_lo_app_lib/upload.hpp"
#include "qv_shell/app.hpp"
#include "qv_shell/shell.hpp"

namespace quen_lo_app_lib {

inline constexpr std::chrono::seconds kShutdownTimeLimit{5};
// A recording's stop takes ffmpeg's finalize (3 s at most) and a probe of what it wrote, which
// on a loaded machine can outlast the worker's bound; a stop cut short leaves the row saying
// Recording until the next start settles it, so it gets longer, unseen as the window is gone.
inline constexpr std::chrono::seconds kRecordingStopTimeLimit{15};

// The window-event handler registered with the shell. Acts only on a destroyed window and only
// when the AppState is registered: sends true on the shutdown signal, stops a running recording
// (the first time only), takes the upload worker's handle and waits for it until 5 s after the
// event and for the recording until 15 s after it. A poisoned `upload_worker` lock means no
// wait for the worker.
void on_window_event(qv_shell::App& app, qv_shell::Window& window,
                     const qv_shell::WindowEvent& event);

// Waits at most `limit` for the worker thread to end, joining it on a detached joiner thread.
// True when it ended in time (its failure, if any, discarded). False after logging the warning
// "upload worker did not wind down within {limit} on shutdown; leaving it to be reaped (its
// in-flight part resumes next launch)"; the thread is left running.
bool join_with_timeout(upload::WorkerHandle handle, std::chrono::nanoseconds limit);

// A duration as the logs write it: "5s", "1.5s", "250ms", "10µs", "7ns".
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace quen_lo_app_lib
