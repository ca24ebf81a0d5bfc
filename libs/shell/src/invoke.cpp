#include "qv_shell/invoke.hpp"

#include <mutex>
#include <utility>

#include "qv_shell/channel.hpp"

namespace qv_shell {

struct Reply::State {
  std::mutex mutex;
  Sink sink;  // emptied by the first answer
};

Reply::Reply(Sink sink) : state_(std::make_unique<State>()) { state_->sink = std::move(sink); }

// Out of line: State is complete only here.
Reply::Reply(Reply&&) noexcept = default;

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr && !answered()) reject("command ended without a reply");
    state_ = std::move(other.state_);
  }
  return *this;
}

Reply::~Reply() {
  if (state_ != nullptr && !answered()) reject("command ended without a reply");
}

namespace {
Reply::Sink take_sink(std::mutex& mutex, Reply::Sink& sink) {
  std::lock_guard lock(mutex);
  return std::exchange(sink, nullptr);
}
}  // namespace

void Reply::resolve(std::string json_value) {
  if (state_ == nullptr) return;
  if (auto sink = take_sink(state_->mutex, state_->sink)) sink(true, std::move(json_value));
}

void Reply::reject(std::string_view error_text) {
  if (state_ == nullptr) return;
  if (auto sink = take_sink(state_->mutex, state_->sink)) {
    // Error texts may hold any bytes a component produced; replace what is not UTF-8 rather
    // than fail to answer.
    sink(false, nlohmann::json(std::string(error_text))
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

bool Reply::answered() const {
  if (state_ == nullptr) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->sink;
}

void Channel::send(std::string json_message) {
  std::lock_guard lock(mutex_);
  deliver_(next_index_++, std::move(json_message));
}

std::optional<std::uint32_t> Channel::parse_arg(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (!text.starts_with(kChannelArgPrefix)) return std::nullopt;
  std::string_view digits = std::string_view(text).substr(kChannelArgPrefix.size());
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (id > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

}  // namespace qv_shell
