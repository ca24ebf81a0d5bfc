// One command call as its body sees it: the parameters taken from the call in declaration order
// (the shared state, the calling window, the JSON arguments) with the handler's own refusal
// texts, the services, and the result that answers the reply.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quen_lo_app_lib/app_state.hpp"
#include "quen_lo_app_lib/commands.hpp"
#include "qv_shell/app.hpp"
#include "qv_shell/invoke.hpp"
#include "qv_shell/window.hpp"

namespace quen_lo_app_lib::commands::detail {

using Json = nlohmann::ordered_json;
// A body's answer: the JSON value that resolves the call, or the error text that rejects it.
using Result = std::expected<Json, std::string>;

// The refusals of a parameter that cannot be had.
std::string state_not_managed_text(std::string_view command);
std::string window_not_found_text(std::string_view command, std::string_view label);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string wrong_type_text(std::string_view command, std::string_view key,
                            const nlohmann::json& found, std::string_view expected);

// The services with every empty member replaced by the system's.
struct ResolvedServices {
  std::shared_ptr<qv_platform::Desktop> desktop;
  std::shared_ptr<qv_platform::UrlHandler> url_handler;
  auth::TokenStore* token_store = nullptr;
  std::function<auth::LoginEnvironment()> make_login_environment;  // may be empty

  // A fresh sign-in environment; its url_handler and token_store are never empty.
  auth::LoginEnvironment login_environment() const;
};
ResolvedServices resolve_services(const qv_shell::App& app);

class Call {
 public:
  Call(const qv_shell::Invocation& invocation, qv_shell::App& app)
      : invocation_(invocation), app_(app) {}

  const std::string& command() const { return invocation_.command; }
  qv_shell::App& app() const { return app_; }

  // The managed AppState.
  [[nodiscard]] std::expected<std::shared_ptr<AppState>, std::string> state() const;
  // The window of the calling web view.
  [[nodiscard]] std::expected<std::shared_ptr<qv_shell::Window>, std::string> window() const;
  // The argument `key`: a JSON string, or any JSON number (as a double).
  [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key) const;
  [[nodiscard]] std::expected<double, std::string> number(std::string_view key) const;
  // An argument the command may go without: nullopt when `key` is absent or null.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(
      std::string_view key) const;

 private:
  const qv_shell::Invocation& invocation_;
  qv_shell::App& app_;
};

// Answers `reply` with `result`: the value written as compact JSON, or the error text as is.
void answer(qv_shell::Reply& reply, const Result& result);

}  // namespace quen_lo_app_lib::commands::detail
