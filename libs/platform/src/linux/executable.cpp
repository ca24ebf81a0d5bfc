#include "qv_platform/executable.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace qv_platform {

std::expected<std::filesystem::path, int> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.value());
  return path;
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return split_command_line(text);
}

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> args;
  while (!text.empty()) {
    const auto end = text.find('\0');
    args.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return args;
}

int replace_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string path = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  if (argv.empty()) argv.push_back(path.data());
  argv.push_back(nullptr);
  // Whatever is buffered would be lost with the old image.
  std::fflush(nullptr);
  if (path.empty()) return ENOENT;
  ::execv(path.c_str(), argv.data());
  return errno;
}

}  // namespace qv_platform
