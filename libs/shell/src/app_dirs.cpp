#include "app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "qv_shell/app.hpp"

namespace qv_shell::detail {

std::expected<std::filesystem::path, std::string> app_data_dir_from(
    const std::optional<std::string>& xdg_data_home, const std::optional<std::string>& home,
    std::string_view identifier) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos) {
    return std::unexpected("invalid bundle identifier: " + std::string(identifier));
  }
  std::filesystem::path base;
  if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') {
    base = *xdg_data_home;
  } else if (home && !home->empty() && home->front() == '/') {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return std::unexpected(std::string("unknown path: no XDG_DATA_HOME and no home directory"));
  }
  return base / identifier;
}

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
      home = std::string(found->pw_dir);
    }
  }
  return app_data_dir_from(env("XDG_DATA_HOME"), home, identifier);
}

}  // namespace qv_shell::detail

namespace qv_shell {

std::expected<std::filesystem::path, std::string> app_data_dir_for(std::string_view identifier) {
  return detail::app_data_dir(identifier);
}

}  // namespace qv_shell
