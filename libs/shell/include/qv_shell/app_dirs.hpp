// Where the shell keeps the per-user application data, for a program that needs it before the
// shell runs (App::app_data_dir gives the same directory once it does). Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv_shell {

// $XDG_DATA_HOME (else ~/.local/share) joined with the bundle identifier; not created here.
// Fails, naming the cause, when there is no home directory or the identifier is not a single
// plain path component.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir(
    std::string_view identifier);

}  // namespace qv_shell
