// The file an asset:// request names, when the asset scope lets the page have it. Pure apart
// from reading the file system; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "qv_shell/context.hpp"

namespace qv_shell::detail {

// `request_path` is the request's path, a percent-encoded absolute file path. Returns the
// file's canonical path when it is an existing regular file strictly below the base of a
// scope pattern "<dir>/**" ("$APPDATA" standing for `app_data_dir`), after links and ".."
// are resolved; nullopt for anything else (bad encoding, NUL, outside every pattern, other
// pattern forms, the protocol switched off).
std::optional<std::filesystem::path> asset_file_for(std::string_view request_path,
                                                    const SecurityConfig& security,
                                                    const std::filesystem::path& app_data_dir);

}  // namespace qv_shell::detail
