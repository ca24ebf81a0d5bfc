// Where the per-user application data lives: the XDG data directory joined with the bundle
// identifier. Pure; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv_shell::detail {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (HOME must be absolute),
// joined with `identifier`. Fails when neither gives a directory or the identifier is not a
// single plain path component.
std::expected<std::filesystem::path, std::string> app_data_dir_from(
    const std::optional<std::string>& xdg_data_home, const std::optional<std::string>& home,
    std::string_view identifier);

// The same with the process environment (HOME falling back to the password database).
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

}  // namespace qv_shell::detail
