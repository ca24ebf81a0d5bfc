#include <array>
#include <string_view>

#include "quen_lo_app_lib/commands.hpp"

namespace quen_lo_app_lib::commands {

namespace {
constexpr std::array<std::string_view, 20> kCommands = {
    "start_recording", "stop_recording",   "submit_session",       "discard_session",
    "recording_state", "login",            "logout",               "auth_status",
    "list_sessions",   "upload_status",    "retry_failed_uploads", "close_window",
    "resize_window",   "get_theme",        "set_theme",            "open_url",
    "permission_status", "request_permission", "open_permission_settings", "app_info"};
}  // namespace

// Placeholder until the command bodies land: every command answers that it is not built yet.
bool handle(qv_shell::Invocation& call, qv_shell::App&) {
  for (auto name : kCommands) {
    if (call.command == name) {
      call.reply.reject("command " + call.command + " is not built yet");
      return true;
    }
  }
  return false;
}

}  // namespace quen_lo_app_lib::commands
