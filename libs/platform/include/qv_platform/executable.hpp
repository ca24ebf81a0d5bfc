// This process's own program: where its executable is, how it was started, and replacing the
// process with a program (the restart after an update). The only place that reads the kernel's
// view of the running process (/proc/self on Linux).
//
// Thread-safety: executable_path, command_line and split_command_line may be called from any
// thread at the same time. replace_process is for a process that is about to end anyway: the
// caller makes sure no other thread is in the middle of something that must finish.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv_platform {

// The absolute path of the running executable, links resolved, as the kernel names it. Read it
// before the file may be replaced: the kernel's name for a replaced file changes. Fails with errno
// when it cannot be read.
[[nodiscard]] std::expected<std::filesystem::path, int> executable_path();

// The arguments this process was started with (argv, the program name first), as the kernel
// keeps them; empty when they cannot be read.
[[nodiscard]] std::vector<std::string> command_line();

// The arguments of a NUL-separated list such as /proc/<pid>/cmdline ("a\0b\0" is {"a", "b"}).
[[nodiscard]] std::vector<std::string> split_command_line(std::string_view text);

// Replaces this process with `program` run with `args` (argv, the program name first; `program`
// itself when empty) and the current environment, after flushing the C streams. Returns only when
// that fails, with errno (ENOENT for an empty `program`).
[[nodiscard]] int replace_process(const std::filesystem::path& program,
                                  const std::vector<std::string>& args);

}  // namespace qv_platform
