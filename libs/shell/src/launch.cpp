#include "launch.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qv_platform/executable.hpp"
#include "qv_support/log.hpp"

namespace qv_shell::detail {

Launch record_launch() {
  return Launch{qv_platform::executable_path().value_or(std::filesystem::path()),
                qv_platform::command_line()};
}

void exec_launch(const Launch& launch) {
  const int error = qv_platform::replace_process(launch.executable, launch.args);
  qv_support::log::get("qv_shell::process")
      ->error("restart failed executable={} error={}", launch.executable.string(),
              std::strerror(error));
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace qv_shell::detail
