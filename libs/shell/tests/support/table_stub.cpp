#include "table_stub.hpp"

#include <fmt/format.h>

#include <mutex>

#include "qv_shell/acl.hpp"
#include "qv_shell/assets.hpp"
#include "qv_shell/channel.hpp"

namespace qv_shell {

namespace {
std::mutex assets_mutex;
std::map<std::string, testing::TestAsset>& assets() {
  static std::map<std::string, testing::TestAsset> value;
  return value;
}
}  // namespace

void testing::set_test_assets(std::map<std::string, TestAsset> pages) {
  std::lock_guard lock(assets_mutex);
  assets() = std::move(pages);
}

std::string command_not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::optional<std::string> PermissionTable::gate(std::string_view command,
                                                 std::string_view window_label,
                                                 std::string_view, const Origin& origin) const {
  if (command == kChannelFetchCommand) return std::nullopt;
  if (!command.starts_with("plugin:")) {
    if (origin.is_local()) return std::nullopt;
    return command_not_allowed_text(command);
  }
  if (origin.is_local() && window_label == "main") {
    for (const char* granted : testing::kGrantedPluginCommands) {
      if (command == granted) return std::nullopt;
    }
  }
  return command_not_allowed_text(command);
}

std::optional<ServedAsset> Assets::serve(std::string_view request_path) const {
  std::lock_guard lock(assets_mutex);
  std::string path(request_path);
  if (path.empty() || path == "/") path = "/index.html";
  auto it = assets().find(path);
  if (it == assets().end()) it = assets().find("/index.html");
  if (it == assets().end()) return std::nullopt;
  return ServedAsset{it->first, std::vector<std::uint8_t>(it->second.body.begin(), it->second.body.end()),
                     it->second.content_type, it->second.csp};
}

}  // namespace qv_shell
