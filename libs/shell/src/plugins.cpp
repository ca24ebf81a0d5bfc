#include "qv_shell/plugins.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "qv_shell/context.hpp"

namespace qv_shell {

namespace {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::optional<int> as_i32(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    return static_cast<int>(n);
  }
  return std::nullopt;
}

void answer(Reply& reply, const std::expected<void, std::string>& result) {
  if (result) {
    reply.resolve_null();
  } else {
    reply.reject(result.error());
  }
}

class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  bool handle(std::string_view command, Invocation& call, App& app) override {
    if (command != "version") return false;
    call.reply.resolve(nlohmann::json(app.context().config.version).dump());
    return true;
  }
};

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool handle(std::string_view command, Invocation& call, App& app) override {
    const bool drag = command == "start_dragging";
    if (!drag && command != "internal_toggle_maximize") return false;
    auto window = app.window(call.window_label);
    if (window == nullptr) {
      call.reply.reject(fmt::format("window not found: {}", call.window_label));
      return true;
    }
    answer(call.reply, drag ? window->start_dragging() : window->toggle_maximize());
    return true;
  }
};

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool handle(std::string_view command, Invocation& call, App& app) override {
    if (command == "restart") app.restart();
    if (command != "exit") return false;
    const auto code = call.args.find("code");
    if (code == call.args.end()) {
      call.reply.reject(invalid_args(command, "code", "missing required key code"));
      return true;
    }
    const auto status = as_i32(*code);
    if (!status) {
      call.reply.reject(invalid_args(command, "code", "expected a 32-bit integer"));
      return true;
    }
    app.exit(*status);
    return true;  // not reached
  }
  std::string_view page_script() const override { return process_page_script(); }
};

}  // namespace

std::unique_ptr<Plugin> app_plugin() { return std::make_unique<AppPlugin>(); }
std::unique_ptr<Plugin> window_plugin() { return std::make_unique<WindowPlugin>(); }
std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace qv_shell
