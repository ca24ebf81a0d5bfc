#include "qv_platform/desktop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "qv_platform/testing/fake_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using qv_platform::Desktop;
using qv_platform::ax::AxError;
using qv_platform::ax::AxValue;
using qv_platform::testing::FakeAudioDevice;
using qv_platform::testing::FakeAxElement;
using qv_platform::testing::FakeDesktop;
namespace tap = qv_platform::tap;

tap::TapEvent at_x(double x) {
  tap::TapEvent e;
  e.x = x;
  return e;
}

// What a tap thread does: get its run loop, create, attach and enable the tap, run.
struct TapThread {
  std::promise<std::shared_ptr<qv_platform::RunLoop>> ready;
  std::thread thread;

  TapThread(Desktop& desktop, std::uint64_t mask, tap::TapCallback callback) {
    thread = std::thread([this, &desktop, mask, callback = std::move(callback)]() mutable {
      auto loop = desktop.current_run_loop();
      auto event_tap = desktop.create_listen_only_tap(mask, std::move(callback));
      if (!loop || !event_tap || !event_tap->add_to_run_loop(loop)) {
        ready.set_value(nullptr);
        return;
      }
      event_tap->enable(true);
      ready.set_value(loop);
      loop->run();
    });
  }
  ~TapThread() {
    if (thread.joinable()) thread.join();
  }
};

TEST(PlatformRunLoop, StopBeforeRunIsNotLost) {
  auto loop = qv_platform::linux_desktop()->current_run_loop();
  loop->stop();
  loop->run();  // returns at once
  std::atomic<int> ran{0};
  loop->post([&] { ++ran; });
  loop->post([&] { loop->stop(); });
  loop->post([&] { ran += 10; });  // after the stop: dropped
  loop->run();
  EXPECT_EQ(ran, 1);
}

TEST(PlatformFakeDesktop, InjectedEventsReachEnabledTapsOnTheirThread) {
  FakeDesktop desktop;
  std::vector<std::pair<std::uint32_t, double>> seen;
  std::thread::id callback_thread;
  std::promise<void> got_two;
  const auto mask = tap::mask_bit(tap::kLeftMouseDown) | tap::mask_bit(tap::kKeyDown);
  TapThread t(desktop, mask, [&](std::uint32_t type, const tap::TapEvent& e) {
    seen.emplace_back(type, e.x);
    callback_thread = std::this_thread::get_id();
    if (seen.size() == 2) got_two.set_value();
  });
  auto loop = t.ready.get_future().get();
  ASSERT_NE(loop, nullptr);
  ASSERT_TRUE(desktop.wait_for_enabled_taps(1, 30s));
  EXPECT_EQ(desktop.last_tap_mask(), mask);

  EXPECT_EQ(desktop.inject_event(tap::kMouseMoved, at_x(1)), 0u);  // not in the mask
  EXPECT_EQ(desktop.inject_event(tap::kLeftMouseDown, at_x(2)), 1u);
  EXPECT_EQ(desktop.inject_event(tap::kKeyDown, at_x(3)), 1u);
  ASSERT_EQ(got_two.get_future().wait_for(30s), std::future_status::ready);
  const auto tap_thread_id = t.thread.get_id();
  loop->stop();
  t.thread.join();
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, double>>{{tap::kLeftMouseDown, 2},
                                                                 {tap::kKeyDown, 3}}));
  EXPECT_EQ(callback_thread, tap_thread_id);
  EXPECT_EQ(desktop.live_taps(), 0u);
}

TEST(PlatformFakeDesktop, TapFaultsAndRelease) {
  FakeDesktop desktop;
  auto owned = std::make_shared<int>(1);
  desktop.fail(FakeDesktop::Fault::kCreateEventTap);
  EXPECT_EQ(desktop.create_listen_only_tap(1, [owned](std::uint32_t, const tap::TapEvent&) {}),
            nullptr);
  EXPECT_EQ(owned.use_count(), 1);  // a refused tap keeps nothing
  desktop.fail(FakeDesktop::Fault::kCreateEventTap, false);

  desktop.fail(FakeDesktop::Fault::kRunLoopSource);
  auto event_tap =
      desktop.create_listen_only_tap(1, [owned](std::uint32_t, const tap::TapEvent&) {});
  ASSERT_NE(event_tap, nullptr);
  EXPECT_EQ(owned.use_count(), 2);
  EXPECT_FALSE(event_tap->add_to_run_loop(desktop.current_run_loop()));
  event_tap.reset();
  EXPECT_EQ(owned.use_count(), 1);  // destroying the tap releases its callback

  desktop.fail(FakeDesktop::Fault::kCurrentRunLoop);
  EXPECT_EQ(desktop.current_run_loop(), nullptr);
}

TEST(PlatformTapEvent, FieldsAndKeyboardText) {
  tap::TapEvent e;
  e.button_number = 2;
  e.keycode = 36;
  e.scroll_delta_axis1 = -3;
  e.scroll_delta_axis2 = 4;
  e.unicode = u"0123456789abcdefXYZ";
  EXPECT_EQ(e.integer_value_field(tap::kMouseEventButtonNumber), 2);
  EXPECT_EQ(e.integer_value_field(tap::kKeyboardEventKeycode), 36);
  EXPECT_EQ(e.integer_value_field(tap::kScrollWheelEventDeltaAxis1), -3);
  EXPECT_EQ(e.integer_value_field(tap::kScrollWheelEventDeltaAxis2), 4);
  EXPECT_EQ(e.integer_value_field(99), 0);
  char16_t buffer[16];
  EXPECT_EQ(e.keyboard_unicode_string(buffer), 19u);
  EXPECT_EQ(std::u16string(buffer, 16), u"0123456789abcdef");
}

TEST(PlatformFakeAx, TreeAttributesAndFailures) {
  auto app = FakeAxElement::make("AXApplication");
  auto window = FakeAxElement::make("AXWindow");
  auto button = FakeAxElement::make("AXButton");
  app->add_child(window);
  window->add_child(button);
  window->add_raw_child(AxValue::string("not an element"));
  app->set_attribute("AXFocusedWindow", AxValue::of_element(window));
  button->set_attribute("AXPosition", AxValue::point(10, 20));

  auto children = window->copy_attribute_value("AXChildren");
  ASSERT_TRUE(children.has_value());
  ASSERT_EQ(children->items.size(), 2u);
  EXPECT_EQ(children->items[0].element, button);
  EXPECT_EQ(children->items[1].kind, AxValue::Kind::kString);
  auto parent = button->copy_attribute_value("AXParent");
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(parent->element, window);
  EXPECT_EQ(button->copy_attribute_value("AXPosition")->x, 10);
  EXPECT_EQ(button->copy_attribute_value("AXTitle").error(), AxError::kNoValue);
  EXPECT_EQ(app->copy_attribute_value("AXParent").error(), AxError::kNoValue);
  button->fail_attribute("AXRole", AxError::kCannotComplete);
  EXPECT_EQ(button->copy_attribute_value("AXRole").error(), AxError::kCannotComplete);

  // Parents are held weakly: dropping the root frees the tree.
  children = std::unexpected(AxError::kNoValue);
  parent = std::unexpected(AxError::kNoValue);
  std::weak_ptr<FakeAxElement> weak_button = button;
  button.reset();
  window.reset();
  app.reset();
  EXPECT_TRUE(weak_button.expired());
}

TEST(PlatformFakeAx, ApplicationTimeoutBoundsSlowReads) {
  auto app = FakeAxElement::make("AXApplication");
  auto slow = FakeAxElement::make("AXGroup");
  app->add_child(slow);
  slow->delay_attribute("AXTitle", 300ms);
  slow->set_string("AXTitle", "late");

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(slow->copy_attribute_value("AXTitle")->text, "late");  // no time-out: waits
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // With the application's time-out in force a far slower read gives up at the limit.
  slow->delay_attribute("AXTitle", 60s);
  ASSERT_TRUE(app->set_messaging_timeout(0.05f).has_value());
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(slow->copy_attribute_value("AXTitle").error(), AxError::kCannotComplete);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(slow->reads(), 2u);
}

TEST(PlatformFakeDesktop, AccessibilityElements) {
  FakeDesktop desktop;
  auto app = FakeAxElement::make("AXApplication");
  desktop.set_application_element(42, app);
  EXPECT_EQ(desktop.create_application_element(42), app);
  EXPECT_NE(desktop.create_application_element(7), nullptr);  // any pid gets an element

  auto target = FakeAxElement::make("AXButton");
  desktop.system_wide_element()->set_element_at(
      [&](float x, float y) -> qv_platform::ax::AxElementRef {
        return x == 5 && y == 6 ? target : nullptr;
      });
  auto system_wide = desktop.create_system_wide_element();
  ASSERT_NE(system_wide, nullptr);
  EXPECT_EQ(system_wide->copy_element_at_position(5, 6).value(), target);
  EXPECT_EQ(system_wide->copy_element_at_position(1, 1).error(), AxError::kNoValue);

  desktop.fail(FakeDesktop::Fault::kApplicationElement);
  desktop.fail(FakeDesktop::Fault::kSystemWideElement);
  EXPECT_EQ(desktop.create_application_element(42), nullptr);
  EXPECT_EQ(desktop.create_system_wide_element(), nullptr);
}

TEST(PlatformFakeAudio, StreamsDeliverWhilePlayingAndStopOnDestruction) {
  FakeDesktop desktop;
  EXPECT_EQ(desktop.default_audio_input_device(), nullptr);
  auto device = std::make_shared<FakeAudioDevice>(
      qv_platform::audio::InputConfig{44100, 1, qv_platform::audio::SampleFormat::kI16});
  desktop.set_default_audio_input(device);
  auto input = desktop.default_audio_input_device();
  ASSERT_EQ(input, device);
  auto config = input->default_input_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(qv_platform::audio::sample_format_name(config->sample_format), "I16");

  std::vector<std::int16_t> received;
  auto stream = input->build_input_stream(
      *config,
      [&](const qv_platform::audio::InputBlock& block) {
        const auto& samples = std::get<std::span<const std::int16_t>>(block);
        received.insert(received.end(), samples.begin(), samples.end());
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream.has_value());
  const std::int16_t block[] = {1, -2, 3};
  EXPECT_FALSE(device->feed(std::span<const std::int16_t>(block)));  // not playing yet
  ASSERT_TRUE((*stream)->play().has_value());
  EXPECT_TRUE(device->wait_until_playing(30s));
  EXPECT_TRUE(device->feed(std::span<const std::int16_t>(block)));
  EXPECT_EQ(received, (std::vector<std::int16_t>{1, -2, 3}));
  EXPECT_EQ(device->live_streams(), 1u);
  stream->reset();
  EXPECT_EQ(device->live_streams(), 0u);
  EXPECT_FALSE(device->feed(std::span<const std::int16_t>(block)));

  device->fail_config("no config");
  EXPECT_EQ(input->default_input_config().error(), "no config");
  device->fail_build("refused");
  EXPECT_EQ(input->build_input_stream({}, nullptr, nullptr).error(), "refused");
}

}  // namespace
