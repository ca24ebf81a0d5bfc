// Where the helper executables (ffmpeg, ffprobe) are: beside the running executable when they
// ship there, else the bare name for the search path. Never fails; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quen_lo_app_lib {

// resolve_sidecar_beside with the running executable (qv_platform::executable_path).
std::filesystem::path resolve_sidecar(std::string_view name);

// In the executable's directory: the regular file (after links) named exactly `name`; else the
// first directory entry, in listing order, named `name` or starting with `name` followed by "-"
// (a target suffix); else the bare `name`. The bare name too when `executable` is unknown, has
// no parent directory, or the directory cannot be listed.
std::filesystem::path resolve_sidecar_beside(const std::optional<std::filesystem::path>& executable,
                                             std::string_view name);

}  // namespace quen_lo_app_lib
