// A scriptable in-memory Desktop for the tests of capture code: set the frontmost
// application and the permission answers, inject tap events, build accessibility trees
// with slow or failing attributes, feed audio blocks, refuse a tap, fail any call.
//
// Every member is thread-safe: tests script it from their own thread while the
// sources under test call it from theirs. Link target: qv_platform_testing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qv_platform/desktop.hpp"

namespace qv_platform::testing {

// An accessibility element whose attributes a test sets. AXChildren and AXParent are
// kept by add_child (the parent link is weak, so trees free themselves); any attribute
// may be delayed or made to fail. A delayed read honours the time-out set on the element
// or, failing that, on its nearest ancestor (so an application element's time-out
// governs its tree); without one it takes the whole delay.
class FakeAxElement : public ax::AxElement, public std::enable_shared_from_this<FakeAxElement> {
 public:
  // An element whose AXRole is `role` (no AXRole when empty).
  static std::shared_ptr<FakeAxElement> make(std::string role = {});

  void set_attribute(const std::string& name, ax::AxValue value);
  void set_string(const std::string& name, std::string text);
  void remove_attribute(const std::string& name);
  // Appends `child` to AXChildren and makes this element its AXParent.
  void add_child(const std::shared_ptr<FakeAxElement>& child);
  // Appends a non-element entry to AXChildren (copy_children must skip it).
  void add_raw_child(ax::AxValue value);
  // Reads of `name` fail with `error` until cleared.
  void fail_attribute(const std::string& name, ax::AxError error);
  // Reads of `name` take `delay`; when the messaging time-out in force is shorter the
  // read waits that long and fails with kCannotComplete.
  void delay_attribute(const std::string& name, std::chrono::milliseconds delay);
  // Hit test answer of this element (used on the application or system-wide element).
  void set_element_at(std::function<ax::AxElementRef(float x, float y)> hit_test);

  // Number of attribute reads so far, all attributes.
  std::size_t reads() const;
  // The time-out last set on this element, if any.
  std::optional<float> messaging_timeout() const;

  [[nodiscard]] std::expected<ax::AxValue, ax::AxError> copy_attribute_value(
      std::string_view attribute) override;
  [[nodiscard]] std::expected<void, ax::AxError> set_messaging_timeout(float seconds) override;
  [[nodiscard]] std::expected<ax::AxElementRef, ax::AxError> copy_element_at_position(
      float x, float y) override;

 private:
  FakeAxElement() = default;
  std::optional<float> effective_timeout() const;

  mutable std::mutex mutex_;
  std::map<std::string, ax::AxValue, std::less<>> attributes_;
  std::map<std::string, ax::AxError, std::less<>> failures_;
  std::map<std::string, std::chrono::milliseconds, std::less<>> delays_;
  std::vector<ax::AxValue> children_;
  std::weak_ptr<FakeAxElement> parent_;
  std::optional<float> timeout_;
  std::function<ax::AxElementRef(float, float)> hit_test_;
  std::size_t reads_ = 0;
};

// A scripted audio input device. Blocks fed while a stream plays reach its data
// callback on the feeding thread (which stands for the backend's audio thread).
class FakeAudioDevice : public audio::InputDevice {
 public:
  explicit FakeAudioDevice(audio::InputConfig config = {48000, 2, audio::SampleFormat::kF32});

  void set_config(audio::InputConfig config);
  void fail_config(std::string error);  // default_input_config fails with this text
  void fail_build(std::string error);   // build_input_stream fails with this text
  void fail_play(std::string error);    // play fails with this text

  // Delivers one block to the playing stream; false when no stream plays.
  bool feed(const audio::InputBlock& block);
  // Reports the playing stream broken, as a backend does when its server goes away; false
  // when no stream plays.
  bool break_stream(const std::string& error);
  // Waits until a stream plays; false on time-out.
  bool wait_until_playing(std::chrono::milliseconds timeout);
  bool playing() const;
  // Streams built and not yet destroyed.
  std::size_t live_streams() const;

  std::string name() const override;
  [[nodiscard]] std::expected<audio::InputConfig, std::string> default_input_config() override;
  [[nodiscard]] std::expected<std::unique_ptr<audio::InputStream>, std::string> build_input_stream(
      const audio::InputConfig& config, audio::DataCallback on_data,
      audio::ErrorCallback on_error) override;

 private:
  class Stream;
  struct State;
  std::shared_ptr<State> state_;
};

class FakeDesktop : public Desktop {
 public:
  // Calls that can be made to fail. Each failing call answers as the real system does
  // when it cannot: nullptr, nullopt or false.
  enum class Fault {
    kCreateEventTap,      // create_listen_only_tap refuses (missing permission)
    kRunLoopSource,       // EventTap::add_to_run_loop fails
    kCurrentRunLoop,      // current_run_loop gives nullptr
    kApplicationElement,  // create_application_element gives nullptr
    kSystemWideElement,   // create_system_wide_element gives nullptr
    kCaptureDeviceClass,  // microphone check/request: the class is unavailable
  };

  FakeDesktop();
  ~FakeDesktop() override;

  void fail(Fault fault, bool failing = true);

  // --- scripting ---
  void set_frontmost(std::optional<RunningApplication> app);
  void set_screen_capture_granted(bool granted);
  // What request_screen_capture answers (and then leaves as the preflight state).
  void set_screen_capture_request_answer(bool granted);
  void set_accessibility_trusted(bool trusted);
  void set_microphone_status(AuthorizationStatus status);
  // What the user "answers" to request_microphone_access: the status becomes
  // kAuthorized/kDenied and the callback runs before the request returns.
  void set_microphone_answer(bool granted);
  // What permission_settings_address answers for `kind`; by default the privacy pane of
  // macOS System Settings ("x-apple.systempreferences:com.apple.preference.security?
  // Privacy_ScreenCapture", "...?Privacy_Accessibility", "...?Privacy_Microphone").
  void set_permission_settings_address(PermissionKind kind, std::optional<std::string> address);
  void set_main_display(MainDisplay display);
  // create_listen_only_tap sleeps this long first (a tap thread slow to report).
  void set_tap_create_delay(std::chrono::milliseconds delay);
  void set_application_element(std::int32_t pid, std::shared_ptr<FakeAxElement> element);
  // The system-wide element handed out (its hit test answers element_at lookups).
  std::shared_ptr<FakeAxElement> system_wide_element() const;
  void set_default_audio_input(std::shared_ptr<FakeAudioDevice> device);

  // Posts `event` to the run loop of every enabled, attached tap whose mask has `type`;
  // returns how many taps it was posted to. The callbacks run on the tap threads.
  std::size_t inject_event(std::uint32_t type, const tap::TapEvent& event);
  // Waits until at least `count` taps are enabled and attached; false on time-out.
  bool wait_for_enabled_taps(std::size_t count, std::chrono::milliseconds timeout);
  // Taps created and not yet destroyed.
  std::size_t live_taps() const;
  // The mask passed to the last create_listen_only_tap.
  std::uint64_t last_tap_mask() const;

  // --- counters ---
  std::size_t screen_capture_requests() const;
  std::size_t accessibility_prompts() const;
  std::size_t microphone_requests() const;
  std::size_t frontmost_queries() const;

  // --- Desktop ---
  std::optional<RunningApplication> frontmost_application() override;
  bool screen_capture_preflight() override;
  bool request_screen_capture() override;
  bool accessibility_trusted() override;
  bool accessibility_trusted_with_prompt() override;
  std::optional<AuthorizationStatus> microphone_authorization_status() override;
  bool request_microphone_access(std::function<void(bool granted)> on_answer) override;
  std::optional<std::string> permission_settings_address(PermissionKind kind) override;
  MainDisplay main_display() override;
  std::shared_ptr<RunLoop> current_run_loop() override;
  std::unique_ptr<tap::EventTap> create_listen_only_tap(std::uint64_t event_mask,
                                                        tap::TapCallback callback) override;
  ax::AxElementRef create_application_element(std::int32_t pid) override;
  ax::AxElementRef create_system_wide_element() override;
  std::shared_ptr<audio::InputDevice> default_audio_input_device() override;

 private:
  class Tap;
  struct TapState;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv_platform::testing
