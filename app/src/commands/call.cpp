#include "call.hpp"

#include <fmt/format.h>

namespace quen_lo_app_lib::commands::detail {

std::string state_not_managed_text(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`: the application state is not "
      "registered",
      command);
}

std::string window_not_found_text(std::string_view command, std::string_view label) {
  return fmt::format("invalid args `window` for command `{}`: the calling window `{}` is not open",
                     command, label);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

std::string wrong_type_text(std::string_view command, std::string_view key,
                            const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key,
                     command, found.type_name(), expected);
}

auth::LoginEnvironment ResolvedServices::login_environment() const {
  auth::LoginEnvironment env =
      make_login_environment ? make_login_environment() : auth::LoginEnvironment::system();
  if (!env.url_handler) env.url_handler = url_handler;
  if (env.token_store == nullptr) env.token_store = token_store;
  return env;
}

ResolvedServices resolve_services(const qv_shell::App& app) {
  ResolvedServices out;
  if (const auto given = app.state<Services>()) {
    out.desktop = given->desktop;
    out.url_handler = given->url_handler;
    out.token_store = given->token_store;
    out.make_login_environment = given->login_environment;
  }
  if (!out.desktop) out.desktop = qv_platform::system_desktop();
  if (!out.url_handler) out.url_handler = qv_platform::system_url_handler();
  if (out.token_store == nullptr) out.token_store = &auth::system_token_store();
  return out;
}

std::expected<std::shared_ptr<AppState>, std::string> Call::state() const {
  auto state = app_.state<AppState>();
  if (!state) return std::unexpected(state_not_managed_text(command()));
  return state;
}

std::expected<std::shared_ptr<qv_shell::Window>, std::string> Call::window() const {
  auto window = app_.window(invocation_.window_label);
  if (!window) return std::unexpected(window_not_found_text(command(), invocation_.window_label));
  return window;
}

namespace {
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}
}  // namespace

std::expected<std::string, std::string> Call::text(std::string_view key) const {
  const nlohmann::json* value = find_arg(invocation_.args, key);
  if (value == nullptr) return std::unexpected(missing_key_text(command(), key));
  if (!value->is_string()) {
    return std::unexpected(wrong_type_text(command(), key, *value, "a string"));
  }
  return value->get<std::string>();
}

std::expected<double, std::string> Call::number(std::string_view key) const {
  const nlohmann::json* value = find_arg(invocation_.args, key);
  if (value == nullptr) return std::unexpected(missing_key_text(command(), key));
  if (!value->is_number()) {
    return std::unexpected(wrong_type_text(command(), key, *value, "a number"));
  }
  return value->get<double>();
}

std::expected<std::optional<std::string>, std::string> Call::optional_text(
    std::string_view key) const {
  const nlohmann::json* value = find_arg(invocation_.args, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    return std::unexpected(wrong_type_text(command(), key, *value, "a string"));
  }
  return value->get<std::string>();
}

void answer(qv_shell::Reply& reply, const Result& result) {
  if (!result) {
    reply.reject(result.error());
    return;
  }
  // Texts from the store or the system may hold bytes that are not UTF-8; they are replaced
  // rather than lose the answer.
  reply.resolve(result->dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace quen_lo_app_lib::commands::detail
