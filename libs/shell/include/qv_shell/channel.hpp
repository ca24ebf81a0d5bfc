// A page channel: a stream of JSON messages from the native side to one page function, used
// for the updater's download progress. The page passes it as an argument "__qv_channel__:<id>";
// each message reaches the page as window["_<id>"]({"index": n, "message": <JSON>}), n = 0, 1, ...
// (large messages as {"index": n, "fetch": true}, which the page collects with the internal
// command "plugin:__channel__|fetch" {"channel": id, "index": n}).
//
// Thread-safety: send() may be called from any thread; messages keep the order of the sends.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv_shell {

inline constexpr std::string_view kChannelArgPrefix = "__qv_channel__:";
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

class Channel {
 public:
  // Hands message number `index` (a JSON text) to the page; called in send order.
  using Deliver = std::function<void(std::uint32_t index, std::string json_message)>;

  Channel(std::uint32_t id, Deliver deliver) : id_(id), deliver_(std::move(deliver)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::uint32_t id() const { return id_; }
  void send(std::string json_message);

  // The channel id of an argument value "__qv_channel__:<decimal u32>"; nullopt for anything else.
  static std::optional<std::uint32_t> parse_arg(const nlohmann::json& value);

 private:
  std::uint32_t id_;
  Deliver deliver_;
  std::mutex mutex_;
  std::uint32_t next_index_ = 0;
};

}  // namespace qv_shell
