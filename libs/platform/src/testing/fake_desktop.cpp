#include "qv_platform/testing/fake_desktop.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "../queue_run_loop.hpp"

namespace qv_platform::testing {
namespace {

// The entries of `list` still alive, collected under `mutex` so the caller may use them
// without it.
template <typename T>
std::vector<std::shared_ptr<T>> live(std::mutex& mutex, const std::vector<std::weak_ptr<T>>& list) {
  std::vector<std::shared_ptr<T>> out;
  std::lock_guard lock(mutex);
  for (const auto& weak : list) {
    if (auto entry = weak.lock()) out.push_back(std::move(entry));
  }
  return out;
}

// Forgets the entries of `list` that died (a destructor calls it) and wakes the waiters.
template <typename T>
void drop_expired(std::mutex& mutex, std::vector<std::weak_ptr<T>>& list,
                  std::condition_variable& changed) {
  {
    std::lock_guard lock(mutex);
    std::erase_if(list, [](const auto& weak) { return weak.expired(); });
  }
  changed.notify_all();
}

}  // namespace

// ---------------------------------------------------------------- FakeAxElement

std::shared_ptr<FakeAxElement> FakeAxElement::make(std::string role) {
  std::shared_ptr<FakeAxElement> element(new FakeAxElement());
  if (!role.empty()) element->set_string("AXRole", std::move(role));
  return element;
}

void FakeAxElement::set_attribute(const std::string& name, ax::AxValue value) {
  std::lock_guard lock(mutex_);
  attributes_[name] = std::move(value);
}

void FakeAxElement::set_string(const std::string& name, std::string text) {
  set_attribute(name, ax::AxValue::string(std::move(text)));
}

void FakeAxElement::remove_attribute(const std::string& name) {
  std::lock_guard lock(mutex_);
  attributes_.erase(name);
}

void FakeAxElement::add_child(const std::shared_ptr<FakeAxElement>& child) {
  {
    std::lock_guard lock(child->mutex_);
    child->parent_ = weak_from_this();
  }
  std::lock_guard lock(mutex_);
  children_.push_back(ax::AxValue::of_element(child));
}

void FakeAxElement::add_raw_child(ax::AxValue value) {
  std::lock_guard lock(mutex_);
  children_.push_back(std::move(value));
}

void FakeAxElement::fail_attribute(const std::string& name, ax::AxError error) {
  std::lock_guard lock(mutex_);
  failures_[name] = error;
}

void FakeAxElement::delay_attribute(const std::string& name, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delays_[name] = delay;
}

void FakeAxElement::set_element_at(std::function<ax::AxElementRef(float, float)> hit_test) {
  std::lock_guard lock(mutex_);
  hit_test_ = std::move(hit_test);
}

std::size_t FakeAxElement::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::optional<float> FakeAxElement::messaging_timeout() const {
  std::lock_guard lock(mutex_);
  return timeout_;
}

// The element's own time-out, else the nearest ancestor's (an application element's
// time-out governs its whole tree).
std::optional<float> FakeAxElement::effective_timeout() const {
  std::shared_ptr<const FakeAxElement> current = shared_from_this();
  while (current) {
    std::shared_ptr<FakeAxElement> parent;
    {
      std::lock_guard lock(current->mutex_);
      if (current->timeout_) return current->timeout_;
      parent = current->parent_.lock();
    }
    current = parent;
  }
  return std::nullopt;
}

std::expected<ax::AxValue, ax::AxError> FakeAxElement::copy_attribute_value(
    std::string_view attribute) {
  std::optional<std::chrono::milliseconds> delay;
  {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (auto it = delays_.find(attribute); it != delays_.end()) delay = it->second;
  }
  if (delay) {
    const auto timeout = effective_timeout();
    if (timeout) {
      const auto limit = std::chrono::milliseconds(static_cast<long>(*timeout * 1000.0f));
      if (*delay > limit) {
        std::this_thread::sleep_for(limit);
        return std::unexpected(ax::AxError::kCannotComplete);
      }
    }
    std::this_thread::sleep_for(*delay);
  }
  std::lock_guard lock(mutex_);
  if (auto it = failures_.find(attribute); it != failures_.end()) {
    return std::unexpected(it->second);
  }
  if (auto it = attributes_.find(attribute); it != attributes_.end()) return it->second;
  if (attribute == "AXChildren" && !children_.empty()) return ax::AxValue::array(children_);
  if (attribute == "AXParent") {
    if (auto parent = parent_.lock()) return ax::AxValue::of_element(parent);
  }
  return std::unexpected(ax::AxError::kNoValue);
}

std::expected<void, ax::AxError> FakeAxElement::set_messaging_timeout(float seconds) {
  if (seconds < 0) return std::unexpected(ax::AxError::kIllegalArgument);
  std::lock_guard lock(mutex_);
  timeout_ = seconds;
  return {};
}

std::expected<ax::AxElementRef, ax::AxError> FakeAxElement::copy_element_at_position(float x,
                                                                                     float y) {
  std::function<ax::AxElementRef(float, float)> hit_test;
  {
    std::lock_guard lock(mutex_);
    hit_test = hit_test_;
  }
  if (!hit_test) return std::unexpected(ax::AxError::kNoValue);
  auto element = hit_test(x, y);
  if (!element) return std::unexpected(ax::AxError::kNoValue);
  return element;
}

// ---------------------------------------------------------------- FakeAudioDevice

namespace {
struct StreamState {
  std::mutex call_mutex;  // held for each callback call; the destructor takes it last
  audio::DataCallback on_data;
  audio::ErrorCallback on_error;
  bool playing = false;
};
}  // namespace

struct FakeAudioDevice::State {
  std::mutex mutex;
  std::condition_variable changed;
  audio::InputConfig config;
  std::optional<std::string> config_error, build_error, play_error;
  std::vector<std::weak_ptr<StreamState>> streams;
};

class FakeAudioDevice::Stream final : public audio::InputStream {
 public:
  Stream(std::shared_ptr<FakeAudioDevice::State> device, std::shared_ptr<StreamState> state)
      : device_(std::move(device)), state_(std::move(state)) {}
  ~Stream() override {
    audio::DataCallback data;
    audio::ErrorCallback error;
    {
      std::lock_guard lock(state_->call_mutex);
      state_->playing = false;
      data = std::move(state_->on_data);
      error = std::move(state_->on_error);
    }
    state_.reset();
    drop_expired(device_->mutex, device_->streams, device_->changed);
  }

  std::expected<void, std::string> play() override {
    {
      std::lock_guard lock(device_->mutex);
      if (device_->play_error) return std::unexpected(*device_->play_error);
    }
    {
      std::lock_guard lock(state_->call_mutex);
      state_->playing = true;
    }
    device_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<FakeAudioDevice::State> device_;
  std::shared_ptr<StreamState> state_;
};

FakeAudioDevice::FakeAudioDevice(audio::InputConfig config) : state_(std::make_shared<State>()) {
  state_->config = config;
}

void FakeAudioDevice::set_config(audio::InputConfig config) {
  std::lock_guard lock(state_->mutex);
  state_->config = config;
  state_->config_error.reset();
}
void FakeAudioDevice::fail_config(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->config_error = std::move(error);
}
void FakeAudioDevice::fail_build(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->build_error = std::move(error);
}
void FakeAudioDevice::fail_play(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->play_error = std::move(error);
}

bool FakeAudioDevice::feed(const audio::InputBlock& block) {
  bool delivered = false;
  for (const auto& s : live(state_->mutex, state_->streams)) {
    std::lock_guard lock(s->call_mutex);
    if (s->playing && s->on_data) {
      s->on_data(block);
      delivered = true;
    }
  }
  return delivered;
}

bool FakeAudioDevice::break_stream(const std::string& error) {
  bool reported = false;
  for (const auto& s : live(state_->mutex, state_->streams)) {
    std::lock_guard lock(s->call_mutex);
    if (s->playing && s->on_error) {
      s->on_error(error);
      reported = true;
    }
  }
  return reported;
}

bool FakeAudioDevice::playing() const {
  for (const auto& s : live(state_->mutex, state_->streams)) {
    std::lock_guard lock(s->call_mutex);
    if (s->playing) return true;
  }
  return false;
}

bool FakeAudioDevice::wait_until_playing(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!playing()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::size_t FakeAudioDevice::live_streams() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->streams.begin(), state_->streams.end(),
                                                [](const auto& w) { return !w.expired(); }));
}

std::string FakeAudioDevice::name() const { return "Fake Microphone"; }

std::expected<audio::InputConfig, std::string> FakeAudioDevice::default_input_config() {
  std::lock_guard lock(state_->mutex);
  if (state_->config_error) return std::unexpected(*state_->config_error);
  return state_->config;
}

std::expected<std::unique_ptr<audio::InputStream>, std::string> FakeAudioDevice::build_input_stream(
    const audio::InputConfig& /*config*/, audio::DataCallback on_data,
    audio::ErrorCallback on_error) {
  auto stream_state = std::make_shared<StreamState>();
  stream_state->on_data = std::move(on_data);
  stream_state->on_error = std::move(on_error);
  std::lock_guard lock(state_->mutex);
  if (state_->build_error) return std::unexpected(*state_->build_error);
  state_->streams.push_back(stream_state);
  return std::make_unique<Stream>(state_, std::move(stream_state));
}

// ---------------------------------------------------------------- FakeDesktop

struct FakeDesktop::TapState {
  std::mutex mutex;
  std::uint64_t mask = 0;
  std::shared_ptr<tap::TapCallback> callback;
  std::weak_ptr<RunLoop> loop;
  bool enabled = false;
};

struct FakeDesktop::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<Fault> faults;
  std::optional<RunningApplication> frontmost;
  bool screen_granted = true;
  bool screen_request_answer = true;
  bool accessibility = true;
  AuthorizationStatus microphone = AuthorizationStatus::kNotDetermined;
  bool microphone_answer = true;
  std::map<PermissionKind, std::optional<std::string>> settings_addresses{
      {PermissionKind::kScreen,
       "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
      {PermissionKind::kAccessibility,
       "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {PermissionKind::kMicrophone,
       "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
  };
  MainDisplay display{1440, 900, 2880};
  std::chrono::milliseconds tap_delay{0};
  std::vector<std::weak_ptr<TapState>> taps;
  std::uint64_t last_mask = 0;
  std::map<std::int32_t, std::shared_ptr<FakeAxElement>> applications;
  std::shared_ptr<FakeAxElement> system_wide = FakeAxElement::make("AXSystemWide");
  std::shared_ptr<FakeAudioDevice> audio;
  std::size_t screen_requests = 0, accessibility_prompts = 0, microphone_requests = 0,
              frontmost_queries = 0;

  bool failing(Fault f) const { return faults.contains(f); }
};

class FakeDesktop::Tap final : public tap::EventTap {
 public:
  Tap(std::shared_ptr<State> desktop, std::shared_ptr<TapState> state)
      : desktop_(std::move(desktop)), state_(std::move(state)) {}
  ~Tap() override {
    std::shared_ptr<tap::TapCallback> released;
    {
      std::lock_guard lock(state_->mutex);
      state_->enabled = false;
      released = std::move(state_->callback);
    }
    released.reset();
    state_.reset();
    drop_expired(desktop_->mutex, desktop_->taps, desktop_->changed);
  }

  bool add_to_run_loop(const std::shared_ptr<RunLoop>& loop) override {
    {
      std::lock_guard lock(desktop_->mutex);
      if (desktop_->failing(Fault::kRunLoopSource)) return false;
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->loop = loop;
    }
    desktop_->changed.notify_all();
    return true;
  }

  void enable(bool on) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->enabled = on;
    }
    desktop_->changed.notify_all();
  }

 private:
  std::shared_ptr<State> desktop_;
  std::shared_ptr<TapState> state_;
};

FakeDesktop::FakeDesktop() : state_(std::make_shared<State>()) {}
FakeDesktop::~FakeDesktop() = default;

void FakeDesktop::fail(Fault fault, bool failing) {
  std::lock_guard lock(state_->mutex);
  if (failing) {
    state_->faults.insert(fault);
  } else {
    state_->faults.erase(fault);
  }
}

void FakeDesktop::set_frontmost(std::optional<RunningApplication> app) {
  std::lock_guard lock(state_->mutex);
  state_->frontmost = std::move(app);
}
void FakeDesktop::set_screen_capture_granted(bool granted) {
  std::lock_guard lock(state_->mutex);
  state_->screen_granted = granted;
}
void FakeDesktop::set_permission_settings_address(PermissionKind kind,
                                                  std::optional<std::string> address) {
  std::lock_guard lock(state_->mutex);
  state_->settings_addresses[kind] = std::move(address);
}
void FakeDesktop::set_screen_capture_request_answer(bool granted) {
  std::lock_guard lock(state_->mutex);
  state_->screen_request_answer = granted;
}
void FakeDesktop::set_accessibility_trusted(bool trusted) {
  std::lock_guard lock(state_->mutex);
  state_->accessibility = trusted;
}
void FakeDesktop::set_microphone_status(AuthorizationStatus status) {
  std::lock_guard lock(state_->mutex);
  state_->microphone = status;
}
void FakeDesktop::set_microphone_answer(bool granted) {
  std::lock_guard lock(state_->mutex);
  state_->microphone_answer = granted;
}
void FakeDesktop::set_main_display(MainDisplay display) {
  std::lock_guard lock(state_->mutex);
  state_->display = display;
}
void FakeDesktop::set_tap_create_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->tap_delay = delay;
}
void FakeDesktop::set_application_element(std::int32_t pid,
                                          std::shared_ptr<FakeAxElement> element) {
  std::lock_guard lock(state_->mutex);
  state_->applications[pid] = std::move(element);
}
std::shared_ptr<FakeAxElement> FakeDesktop::system_wide_element() const {
  std::lock_guard lock(state_->mutex);
  return state_->system_wide;
}
void FakeDesktop::set_default_audio_input(std::shared_ptr<FakeAudioDevice> device) {
  std::lock_guard lock(state_->mutex);
  state_->audio = std::move(device);
}

std::size_t FakeDesktop::inject_event(std::uint32_t type, const tap::TapEvent& event) {
  std::size_t posted = 0;
  for (const auto& t : live(state_->mutex, state_->taps)) {
    std::shared_ptr<RunLoop> loop;
    {
      std::lock_guard lock(t->mutex);
      if (!t->enabled || (t->mask & tap::mask_bit(type)) == 0) continue;
      loop = t->loop.lock();
    }
    if (!loop) continue;
    std::weak_ptr<TapState> weak = t;
    loop->post([weak, type, event] {
      auto state = weak.lock();
      if (!state) return;
      std::shared_ptr<tap::TapCallback> callback;
      {
        std::lock_guard lock(state->mutex);
        if (!state->enabled) return;
        callback = state->callback;
      }
      if (callback && *callback) (*callback)(type, event);
    });
    ++posted;
  }
  return posted;
}

bool FakeDesktop::wait_for_enabled_taps(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(state_->mutex);
  for (;;) {
    std::size_t ready = 0;
    for (const auto& weak : state_->taps) {
      if (auto t = weak.lock()) {
        std::lock_guard tap_lock(t->mutex);
        if (t->enabled && !t->loop.expired()) ++ready;
      }
    }
    if (ready >= count) return true;
    // Short waits: tap state changes notify, but not under this mutex.
    if (state_->changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                                std::chrono::milliseconds(10))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
}

std::size_t FakeDesktop::live_taps() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->taps.begin(), state_->taps.end(),
                                                [](const auto& w) { return !w.expired(); }));
}

std::uint64_t FakeDesktop::last_tap_mask() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_mask;
}

std::size_t FakeDesktop::screen_capture_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->screen_requests;
}
std::size_t FakeDesktop::accessibility_prompts() const {
  std::lock_guard lock(state_->mutex);
  return state_->accessibility_prompts;
}
std::size_t FakeDesktop::microphone_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->microphone_requests;
}
std::size_t FakeDesktop::frontmost_queries() const {
  std::lock_guard lock(state_->mutex);
  return state_->frontmost_queries;
}

std::optional<RunningApplication> FakeDesktop::frontmost_application() {
  std::lock_guard lock(state_->mutex);
  ++state_->frontmost_queries;
  return state_->frontmost;
}

bool FakeDesktop::screen_capture_preflight() {
  std::lock_guard lock(state_->mutex);
  return state_->screen_granted;
}

bool FakeDesktop::request_screen_capture() {
  std::lock_guard lock(state_->mutex);
  ++state_->screen_requests;
  state_->screen_granted = state_->screen_request_answer;
  return state_->screen_granted;
}

std::optional<std::string> FakeDesktop::permission_settings_address(PermissionKind kind) {
  std::lock_guard lock(state_->mutex);
  return state_->settings_addresses[kind];
}

bool FakeDesktop::accessibility_trusted() {
  std::lock_guard lock(state_->mutex);
  return state_->accessibility;
}

bool FakeDesktop::accessibility_trusted_with_prompt() {
  std::lock_guard lock(state_->mutex);
  if (!state_->accessibility) ++state_->accessibility_prompts;
  return state_->accessibility;
}

std::optional<AuthorizationStatus> FakeDesktop::microphone_authorization_status() {
  std::lock_guard lock(state_->mutex);
  if (state_->failing(Fault::kCaptureDeviceClass)) return std::nullopt;
  return state_->microphone;
}

bool FakeDesktop::request_microphone_access(std::function<void(bool)> on_answer) {
  bool answer = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->failing(Fault::kCaptureDeviceClass)) return false;
    ++state_->microphone_requests;
    if (state_->microphone == AuthorizationStatus::kNotDetermined) {
      state_->microphone = state_->microphone_answer ? AuthorizationStatus::kAuthorized
                                                     : AuthorizationStatus::kDenied;
    }
    answer = state_->microphone == AuthorizationStatus::kAuthorized;
  }
  if (on_answer) on_answer(answer);
  return true;
}

MainDisplay FakeDesktop::main_display() {
  std::lock_guard lock(state_->mutex);
  return state_->display;
}

std::shared_ptr<RunLoop> FakeDesktop::current_run_loop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->failing(Fault::kCurrentRunLoop)) return nullptr;
  }
  thread_local std::shared_ptr<RunLoop> loop = std::make_shared<detail::QueueRunLoop>();
  return loop;
}

std::unique_ptr<tap::EventTap> FakeDesktop::create_listen_only_tap(std::uint64_t event_mask,
                                                                   tap::TapCallback callback) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(state_->mutex);
    delay = state_->tap_delay;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  auto tap_state = std::make_shared<TapState>();
  tap_state->mask = event_mask;
  tap_state->callback = std::make_shared<tap::TapCallback>(std::move(callback));
  {
    std::lock_guard lock(state_->mutex);
    state_->last_mask = event_mask;
    if (state_->failing(Fault::kCreateEventTap)) return nullptr;
    state_->taps.push_back(tap_state);
  }
  return std::make_unique<Tap>(state_, std::move(tap_state));
}

ax::AxElementRef FakeDesktop::create_application_element(std::int32_t pid) {
  std::lock_guard lock(state_->mutex);
  if (state_->failing(Fault::kApplicationElement)) return nullptr;
  auto it = state_->applications.find(pid);
  if (it == state_->applications.end()) {
    // The system makes an element for any pid; one with nothing behind it answers nothing.
    return FakeAxElement::make();
  }
  return it->second;
}

ax::AxElementRef FakeDesktop::create_system_wide_element() {
  std::lock_guard lock(state_->mutex);
  if (state_->failing(Fault::kSystemWideElement)) return nullptr;
  return state_->system_wide;
}

std::shared_ptr<audio::InputDevice> FakeDesktop::default_audio_input_device() {
  std::lock_guard lock(state_->mutex);
  return state_->audio;
}

}  // namespace qv_platform::testing
