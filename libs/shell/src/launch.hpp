// How the process was started, recorded once at start-up so that a restart runs the same
// executable path with the same arguments even after an update replaced the file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv_shell::detail {

struct Launch {
  std::filesystem::path executable;  // absolute; empty when it could not be read
  std::vector<std::string> args;     // argv, the program name first
};

// The executable and arguments of this process, as the platform layer reads them.
Launch record_launch();

// Replaces the process with `launch` (the current environment kept). When that fails it
// logs the error and ends the process with status 1.
[[noreturn]] void exec_launch(const Launch& launch);

}  // namespace qv_shell::detail
