#include "launch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "qv_support/log.hpp"

namespace qv_shell::detail {

std::vector<std::string> split_cmdline(std::string_view cmdline) {
  std::vector<std::string> args;
  while (!cmdline.empty()) {
    const auto end = cmdline.find('\0');
    args.emplace_back(cmdline.substr(0, end));
    if (end == std::string_view::npos) break;
    cmdline.remove_prefix(end + 1);
  }
  return args;
}

Launch record_launch() {
  Launch launch;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) launch.executable = std::move(exe);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  launch.args = split_cmdline(cmdline);
  return launch;
}

void exec_launch(const Launch& launch) {
  std::vector<char*> argv;
  std::string program = launch.executable.string();
  argv.reserve(launch.args.size() + 1);
  for (const auto& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
  if (argv.empty()) argv.push_back(program.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  if (!program.empty()) ::execv(program.c_str(), argv.data());
  const int error = program.empty() ? ENOENT : errno;
  qv_support::log::get("qv_shell::process")
      ->error("restart failed executable={} error={}", program, std::strerror(error));
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace qv_shell::detail
