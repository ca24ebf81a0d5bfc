// How the process was started, recorded once at start-up so that a restart runs the same
// executable path with the same arguments even after an update replaced the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv_shell::detail {

struct Launch {
  std::filesystem::path executable;  // absolute; empty when it could not be read
  std::vector<std::string> args;     // argv, the program name first
};

// The executable (/proc/self/exe) and arguments (/proc/self/cmdline) of this process.
Launch record_launch();

// The NUL-separated argument list of /proc/<pid>/cmdline.
std::vector<std::string> split_cmdline(std::string_view cmdline);

// Replaces the process with `launch` (execv, the current environment). When the exec fails it
// logs the error and ends the process with status 1.
[[noreturn]] void exec_launch(const Launch& launch);

}  // namespace qv_shell::detail
