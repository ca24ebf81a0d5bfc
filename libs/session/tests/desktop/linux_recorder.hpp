// A recorder on the Linux platform layer, as the desktop tests and benchmarks run it: the
// display recorded through the ffmpeg stand-in, with the sources the application wires.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "qv_platform/desktop.hpp"
#include "qv_schema/metadata.hpp"
#include "qv_session/recorder.hpp"
#include "qv_store/store.hpp"

namespace qv_session::testing {

// Video and input; with `every_source` also the clicked elements, accessibility snapshots,
// pages and audio.
Recorder linux_recorder(const std::filesystem::path& root, qv_store::Store store,
                        const std::shared_ptr<qv_platform::Desktop>& desktop, bool every_source);

// What to record of `screen`: 1080p at 30 fps, every optional stream with `every_source`.
SessionConfig linux_session(std::string name, const qv_schema::metadata::ScreenResolution& screen,
                            bool every_source);

}  // namespace qv_session::testing
