// The display-free half of the page transport: reading a page's request, the page port that
// answers into one web view (replies, channel messages and the messages kept for fetching),
// and the dispatcher that gates a call and hands it to its plug-in or the program's handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv_shell/app.hpp"
#include "qv_shell/channel.hpp"
#include "qv_shell/invoke.hpp"

namespace qv_shell::detail {

// One request as the page posts it: {cmd, callback, error, payload}.
struct PageMessage {
  std::string cmd;
  std::uint32_t callback = 0;
  std::uint32_t error = 0;
  nlohmann::json payload = nlohmann::json::object();
};

// The request in `text`, or why it cannot be answered (not JSON, `cmd` not a string,
// `callback`/`error` not 32-bit unsigned integers). A missing or null payload is {}; a payload
// that is not an object is kept as it is for the dispatcher to refuse.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

// Channel messages longer than this many bytes are announced and fetched by the page instead
// of being placed in the script.
inline constexpr std::size_t kChannelInlineLimit = 8192;

// The native end of one web view's transport. `evaluate` runs a script in that web view; it
// may be called from any thread (the GTK side hands it to the main loop and drops it when the
// web view is gone). Thread-safe.
class PagePort {
 public:
  using Evaluate = std::function<void(std::string script)>;

  PagePort(std::string window_label, std::string webview_label, Evaluate evaluate);
  PagePort(const PagePort&) = delete;
  PagePort& operator=(const PagePort&) = delete;

  const std::string& window_label() const { return window_label_; }
  const std::string& webview_label() const { return webview_label_; }

  void evaluate(std::string script) const { evaluate_(std::move(script)); }

  // A reply answered into this page through the callbacks `callback` and `error`. A resolve
  // with text that is not valid JSON is turned into an error answer.
  static Reply reply(std::shared_ptr<PagePort> port, std::uint32_t callback, std::uint32_t error);

  // The channel with the page's id `id`, delivering into this page.
  static std::shared_ptr<Channel> channel(std::shared_ptr<PagePort> port, std::uint32_t id);

  // Takes a message kept for fetching; nullopt when there is none under that channel and index.
  std::optional<std::string> take_channel_message(std::uint32_t channel, std::uint32_t index);

 private:
  void deliver(std::uint32_t channel, std::uint32_t index, std::string json);

  const std::string window_label_;
  const std::string webview_label_;
  const Evaluate evaluate_;
  std::mutex mutex_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> kept_;
};

// The Invocation for a page request that came through `port` while the web view showed
// `current_uri`; its reply answers into `port`.
Invocation invocation_from(PageMessage message, const std::shared_ptr<PagePort>& port,
                           std::string_view current_uri);

// Gates every call and routes it: the channel fetch to the port, "plugin:<name>|<command>" to
// the plug-in of that name, anything else to the program's handler; a call nobody takes is
// answered "Command {} not found". Every call is answered exactly once (now, or later by
// whoever took it). Call on the main thread.
class Dispatcher {
 public:
  Dispatcher(std::vector<std::unique_ptr<Plugin>> plugins, CommandHandler handler);

  void dispatch(Invocation call, App& app, PagePort& port) const;

  const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

 private:
  bool route(Invocation& call, App& app, PagePort& port) const;

  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
};

}  // namespace qv_shell::detail
