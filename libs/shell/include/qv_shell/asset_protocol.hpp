// The asset protocol's path check: which file an asset:// request may read. The page asks for a
// file by its absolute path (percent-encoded in the URL's path); only regular files below the
// scope's directory are served, judged after every symbolic link is resolved, so neither ".."
// nor a link leads out of the scope, and nothing beside it (the database) is ever reached.
//
// Pure functions over the file system, no display; safe to call from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv_shell {

enum class AssetPathError {
  kMalformed,      // not an absolute path, a ".." component, or a NUL byte
  kNotFound,       // the file (or the scope's directory) does not exist
  kOutsideScope,   // the resolved file is not below the scope's directory
  kNotRegularFile  // a directory, device, socket or pipe
};

// A fixed text for logs and the error answer.
std::string_view asset_path_error_text(AssetPathError error);

// The scope's root directory for a scope pattern "<dir>/**" in which "$APPDATA" stands for
// `app_data_dir` ("$APPDATA/sessions/**" -> "<app data>/sessions"). Error text for any other
// form of pattern.
[[nodiscard]] std::expected<std::filesystem::path, std::string> asset_scope_root(
    std::string_view pattern, const std::filesystem::path& app_data_dir);

// The canonical path of the file an asset:// request names. `request_path` is the URL's path:
// "/" followed by the percent-encoded absolute file path ("/%2Fhome%2F...%2Fvideo.mp4"; an
// unencoded "/home/.../video.mp4" names the same file). `scope_root` is the directory from
// asset_scope_root; it need not be canonical. The file must exist when this is called.
[[nodiscard]] std::expected<std::filesystem::path, AssetPathError> resolve_asset_path(
    std::string_view request_path, const std::filesystem::path& scope_root);

}  // namespace qv_shell
