// What the start of a run does to the sessions earlier runs left: those left saying Recording
// (the process ended without its shutdown: power loss, SIGKILL, a crash) are settled, so the
// user can submit what was recorded like any other session, and folders and files made before
// recordings were private are made private.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qv_store/store.hpp"

namespace qv_session {

// What the video file turned out to hold.
struct ProbedVideo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t duration_ms = 0;
};

// Reads a video file; nullopt when it cannot be read.
using VideoProbe = std::function<std::optional<ProbedVideo>(const std::filesystem::path&)>;

struct SettledSession {
  std::string id;
  bool video_readable = false;
};

// For every row in state Recording: its files stay as they are; metadata.json (under
// `root`/<id>/) gets the probed duration and size and has_a11y/has_html only when those files
// hold something; the row becomes Stopped with that duration. A video that cannot be read is
// logged and the session is still stopped (duration 0), as is one whose metadata cannot be
// rewritten. Call before any recording starts. Returns the sessions settled.
std::vector<SettledSession> settle_interrupted_sessions(const qv_store::Store& store,
                                                        const std::filesystem::path& root,
                                                        const VideoProbe& probe);

// Makes `root`, every folder below it 0700 and every file 0600, as recordings are written
// now, for trees that earlier versions left readable by others. Symbolic links are neither
// changed nor followed; nothing happens when `root` does not exist. A failure is logged and the
// rest is still done. Call at start, before any recording. Returns how many modes it changed.
std::size_t make_sessions_private(const std::filesystem::path& root);

}  // namespace qv_session
