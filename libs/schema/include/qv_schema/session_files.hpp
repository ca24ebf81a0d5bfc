// The names of the files in a session directory. The recorder and the capture sources write
// them, the shell enqueues them for upload and the worker reclaims them, and each name becomes
// the last part of the file's object key, so they are said once here. Plain constants.
#pragma once

#include <array>
#include <string_view>

namespace qv_schema::session_files {

inline constexpr std::string_view kVideo = "video.mp4";
inline constexpr std::string_view kEvents = "events.jsonl";
inline constexpr std::string_view kMetadata = "metadata.json";
inline constexpr std::string_view kA11y = "a11y.jsonl";
inline constexpr std::string_view kHtml = "html.jsonl";
inline constexpr std::string_view kAudio = "audio.flac";
// Written by the video source beside the video file.
inline constexpr std::string_view kVideoSync = "video_sync.jsonl";

// Every file a session may hold, in upload order.
inline constexpr std::array<std::string_view, 7> kAll = {kVideo, kEvents, kMetadata, kA11y,
                                                         kHtml,  kAudio,  kVideoSync};

}  // namespace qv_schema::session_files
