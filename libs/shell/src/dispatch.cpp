#include "dispatch.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>

#include "origin.hpp"
#include "page_script.hpp"
#include "qv_shell/acl.hpp"
#include "qv_shell/context.hpp"
#include "qv_support/log.hpp"

namespace qv_shell::detail {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

std::optional<std::uint32_t> as_u32(const nlohmann::json& value) {
  if (!value.is_number_unsigned() && !value.is_number_integer()) return std::nullopt;
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    return std::nullopt;
  }
  const auto n = value.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return std::unexpected(std::string("the request is not a JSON object"));
  }
  PageMessage out;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    return std::unexpected(std::string("the request has no command name"));
  }
  out.cmd = cmd->get<std::string>();
  auto callback = message.find("callback");
  auto error = message.find("error");
  std::optional<std::uint32_t> callback_id =
      callback == message.end() ? std::nullopt : as_u32(*callback);
  std::optional<std::uint32_t> error_id = error == message.end() ? std::nullopt : as_u32(*error);
  if (!callback_id || !error_id) {
    return std::unexpected(std::string("the request has no valid callback ids"));
  }
  out.callback = *callback_id;
  out.error = *error_id;
  if (auto payload = message.find("payload"); payload != message.end() && !payload->is_null()) {
    out.payload = std::move(*payload);
  }
  return out;
}

PagePort::PagePort(std::string window_label, std::string webview_label, Evaluate evaluate)
    : window_label_(std::move(window_label)),
      webview_label_(std::move(webview_label)),
      evaluate_(std::move(evaluate)) {}

Reply PagePort::reply(std::shared_ptr<PagePort> port, std::uint32_t callback, std::uint32_t error) {
  return Reply([port = std::move(port), callback, error](bool ok, std::string json) {
    // Only valid JSON may become script: anything else would run as code in the page.
    if (ok && !nlohmann::json::accept(json)) {
      qv_support::log::get("qv_shell::invoke")->error("reply is not valid JSON; sent as an error");
      ok = false;
      json = R"("the command answered with invalid JSON")";
    }
    port->evaluate(callback_script(ok ? callback : error, json));
  });
}

std::shared_ptr<Channel> PagePort::channel(std::shared_ptr<PagePort> port, std::uint32_t id) {
  return std::make_shared<Channel>(
      id, [port = std::move(port), id](std::uint32_t index, std::string json) {
        port->deliver(id, index, std::move(json));
      });
}

void PagePort::deliver(std::uint32_t channel, std::uint32_t index, std::string json) {
  if (!nlohmann::json::accept(json)) {
    qv_support::log::get("qv_shell::invoke")
        ->error("channel message is not valid JSON; dropped channel={} index={}", channel, index);
    json = "null";
  }
  if (json.size() <= kChannelInlineLimit) {
    evaluate(channel_message_script(channel, index, json));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    kept_[{channel, index}] = std::move(json);
  }
  evaluate(channel_fetch_script(channel, index));
}

std::optional<std::string> PagePort::take_channel_message(std::uint32_t channel,
                                                          std::uint32_t index) {
  std::lock_guard lock(mutex_);
  auto it = kept_.find({channel, index});
  if (it == kept_.end()) return std::nullopt;
  std::string json = std::move(it->second);
  kept_.erase(it);
  return json;
}

Invocation invocation_from(PageMessage message, const std::shared_ptr<PagePort>& port,
                           std::string_view current_uri) {
  return Invocation{
      std::move(message.cmd),  std::move(message.payload),
      port->window_label(),    port->webview_label(),
      origin_for(current_uri), PagePort::reply(port, message.callback, message.error)};
}

Dispatcher::Dispatcher(std::vector<std::unique_ptr<Plugin>> plugins, CommandHandler handler)
    : plugins_(std::move(plugins)), handler_(std::move(handler)) {}

void Dispatcher::dispatch(Invocation call, App& app, PagePort& port) const {
  const auto& table = app.context().permissions;
  if (table == nullptr) {
    call.reply.reject(command_not_allowed_text(call.command));
    return;
  }
  if (auto refused =
          table->gate(call.command, call.window_label, call.webview_label, call.origin)) {
    call.reply.reject(*refused);
    return;
  }
  if (!call.args.is_object()) {
    call.reply.reject(
        fmt::format("invalid args for command {}: expected a JSON object", call.command));
    return;
  }
  // A taker may move the call away; the name is still needed for the answers below.
  const std::string command = call.command;
  bool taken = false;
  try {
    taken = route(call, app, port);
  } catch (const std::exception& e) {
    qv_support::log::get("qv_shell::invoke")
        ->error("command failed unexpectedly command={} error={}", command, e.what());
    call.reply.reject(fmt::format("Command {} failed unexpectedly", command));
    return;
  } catch (...) {
    qv_support::log::get("qv_shell::invoke")
        ->error("command failed unexpectedly command={}", command);
    call.reply.reject(fmt::format("Command {} failed unexpectedly", command));
    return;
  }
  if (!taken) call.reply.reject(command_not_found_text(command));
}

bool Dispatcher::route(Invocation& call, App& app, PagePort& port) const {
  if (call.command == kChannelFetchCommand) {
    const auto channel = call.args.find("channel");
    const auto index = call.args.find("index");
    const auto channel_id = channel == call.args.end() ? std::nullopt : as_u32(*channel);
    const auto index_no = index == call.args.end() ? std::nullopt : as_u32(*index);
    if (!channel_id || !index_no) {
      call.reply.reject("invalid args for command plugin:__channel__|fetch");
      return true;
    }
    if (auto message = port.take_channel_message(*channel_id, *index_no)) {
      call.reply.resolve(std::move(*message));
    } else {
      call.reply.reject("channel message not found");
    }
    return true;
  }
  const std::string_view name = call.command;
  if (!name.starts_with(kPluginPrefix)) return handler_ && handler_(call, app);
  const std::string_view rest = name.substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view plugin_name = rest.substr(0, bar);
  const std::string_view command = rest.substr(bar + 1);
  for (const auto& plugin : plugins_) {
    if (plugin->name() == plugin_name) return plugin->handle(command, call, app);
  }
  return false;
}

}  // namespace qv_shell::detail
