// The input source against the fake desktop: injected tap events become exact
// events.jsonl lines; the tap's refusals, the ready time-out and restarts leave exactly
// the taps and threads they should.
#include "qv_capture/platform/macos/input.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "qv_capture/platform/macos/a11y.hpp"
#include "qv_capture/platform/macos/foreground.hpp"
#include "qv_capture/sync.hpp"
#include "qv_platform/testing/fake_desktop.hpp"

namespace {

namespace input = qv_capture::platform::macos::input;
namespace tap = qv_platform::tap;
using namespace std::chrono_literals;
using qv_capture::CaptureError;
using qv_platform::RunningApplication;
using qv_platform::ax::AxValue;
using qv_platform::testing::FakeAxElement;
using qv_platform::testing::FakeDesktop;
using qv_schema::event::Event;

struct FixedClock final : qv_capture::Clock {
  std::atomic<std::uint64_t> value{0};
  std::uint64_t now_ms() const override { return value.load(); }
};

// Collects delivered events; shared with the sink so it outlives any source.
struct Collector {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;

  static qv_capture::EventSink sink(const std::shared_ptr<Collector>& c) {
    return [c](Event e) {
      {
        std::lock_guard lock(c->mutex);
        c->events.push_back(std::move(e));
      }
      c->changed.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return events.size() >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(qv_schema::event::to_json_line(e));
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

tap::TapEvent at(double x, double y, std::uint64_t flags = 0) {
  tap::TapEvent e;
  e.x = x;
  e.y = y;
  e.flags = flags;
  return e;
}

// Waits until the watcher has asked for the frontmost application twice more: the first
// of those reads began after the caller's change, and the watcher stored its answer
// before it began the second. Only the watcher may be asking meanwhile.
bool watcher_caught_up(FakeDesktop& desktop, std::chrono::milliseconds limit = 10s) {
  const auto target = desktop.frontmost_queries() + 2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (desktop.frontmost_queries() < target) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class CaptureInputSource : public ::testing::Test {
 protected:
  void SetUp() override { clock_->value = 1532; }

  input::MacosInputSource source(std::uint32_t w = 1440, std::uint32_t h = 900) {
    return input::MacosInputSource(w, h, desktop_);
  }
  // Injects one event into the running tap and waits for it to reach the collector.
  void deliver(std::uint32_t type, const tap::TapEvent& e) {
    const std::size_t before = events_->size();
    ASSERT_EQ(desktop_->inject_event(type, e), 1u);
    ASSERT_TRUE(events_->wait_for(before + 1));
  }

  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>();
  std::shared_ptr<Collector> events_ = std::make_shared<Collector>();
};

TEST_F(CaptureInputSource, ClickWithProbeAndKeyPressGiveTheDocumentedLines) {
  auto button = FakeAxElement::make("AXButton");
  button->set_string("AXTitle", "OK");
  button->set_attribute("AXPosition", AxValue::point(812.0, 455.5));
  button->set_attribute("AXSize", AxValue::size(64.0, 22.0));
  desktop_->system_wide_element()->set_element_at(
      [button](float x, float y) -> qv_platform::ax::AxElementRef {
        return x == 840.25f && y == 466.0f ? button : nullptr;
      });
  desktop_->set_frontmost(RunningApplication{42, "com.apple.Safari", "Safari"});
  auto src = source().with_element_probe(
      std::make_shared<qv_capture::platform::macos::a11y::MacosElementProbe>(desktop_));
  ASSERT_TRUE(src.start(clock_, Collector::sink(events_)).has_value());

  deliver(tap::kLeftMouseDown, at(840.25, 466.0, tap::kFlagCommand | tap::kFlagShift));
  desktop_->set_frontmost(std::nullopt);
  ASSERT_TRUE(watcher_caught_up(*desktop_));  // no application any more
  clock_->value = 1610;
  auto key = at(0, 0);
  key.keycode = 0;
  key.unicode = u"a";
  deliver(tap::kKeyDown, key);
  deliver(tap::kKeyUp, key);

  EXPECT_EQ(events_->lines(),
            (std::vector<std::string>{
                "{\"t_ms\":1532,\"context\":{\"app\":\"com.apple.Safari\"},\"target\":{\"role\":"
                "\"AXButton\",\"name\":\"OK\",\"bounds\":{\"x\":812.0,\"y\":455.5,\"w\":64.0,"
                "\"h\":22.0}},\"modifiers\":{\"cmd\":true,\"shift\":true},\"type\":\"mouse_down\","
                "\"x\":840.25,\"y\":466.0,\"xn\":0.5835069444444444,\"yn\":0.5177777777777778,"
                "\"button\":\"left\"}\n",
                "{\"t_ms\":1610,\"type\":\"key_down\",\"key\":\"0\",\"text\":\"a\"}\n",
                "{\"t_ms\":1610,\"type\":\"key_up\",\"key\":\"0\"}\n"}));
  EXPECT_TRUE(src.stop().has_value());
}

TEST_F(CaptureInputSource, EventTypesModifiersAndButtons) {
  struct Case {
    std::uint32_t type;
    tap::TapEvent event;
    std::string line;
  };
  auto with = [](tap::TapEvent e, auto f) {
    f(e);
    return e;
  };
  const std::string t = "{\"t_ms\":1532,";
  const Case cases[] = {
      {tap::kMouseMoved, at(720, 450),
       t + "\"type\":\"mouse_move\",\"x\":720.0,\"y\":450.0,\"xn\":0.5,\"yn\":0.5}\n"},
      {tap::kLeftMouseDragged, at(0, 0),
       t + "\"type\":\"mouse_move\",\"x\":0.0,\"y\":0.0,\"xn\":0.0,\"yn\":0.0}\n"},
      {tap::kRightMouseDragged, at(1440, 900),
       t + "\"type\":\"mouse_move\",\"x\":1440.0,\"y\":900.0,\"xn\":1.0,\"yn\":1.0}\n"},
      {tap::kOtherMouseDragged, with(at(-100, 2000), [](auto& e) { e.button_number = 2; }),
       t + "\"type\":\"mouse_move\",\"x\":-100.0,\"y\":2000.0,\"xn\":0.0,\"yn\":1.0}\n"},
      {tap::kLeftMouseUp, at(144, 90),
       t + "\"type\":\"mouse_up\",\"x\":144.0,\"y\":90.0,\"xn\":0.1,\"yn\":0.1,\"button\":\"left\"}"
           "\n"},
      {tap::kRightMouseDown, at(144, 90),
       t + "\"type\":\"mouse_down\",\"x\":144.0,\"y\":90.0,\"xn\":0.1,\"yn\":0.1,\"button\":"
           "\"right\"}\n"},
      {tap::kRightMouseUp, at(144, 90),
       t + "\"type\":\"mouse_up\",\"x\":144.0,\"y\":90.0,\"xn\":0.1,\"yn\":0.1,\"button\":"
           "\"right\"}\n"},
      {tap::kOtherMouseDown, with(at(144, 90), [](auto& e) { e.button_number = 2; }),
       t + "\"type\":\"mouse_down\",\"x\":144.0,\"y\":90.0,\"xn\":0.1,\"yn\":0.1,\"button\":"
           "\"middle\"}\n"},
      {tap::kOtherMouseDown, with(at(144, 90), [](auto& e) { e.button_number = 1; }),
       t + "\"type\":\"mouse_down\",\"x\":144.0,\"y\":90.0,\"xn\":0.1,\"yn\":0.1,\"button\":"
           "\"right\"}\n"},
      {tap::kOtherMouseDown, with(at(144, 90), [](auto& e) { e.button_number = 3; }),
       t + "\"type\":\"mouse_down\",\"x\":144.0,\"y\":90.0,\"xn\":0.1,\"yn\":0.1,\"button\":"
           "\"left\"}\n"},
      {tap::kOtherMouseUp, with(at(144, 90), [](auto& e) { e.button_number = 4; }),
       t + "\"type\":\"mouse_up\",\"x\":144.0,\"y\":90.0,\"xn\":0.1,\"yn\":0.1,\"button\":\"left\"}"
           "\n"},
      {tap::kOtherMouseUp, with(at(144, 90), [](auto& e) { e.button_number = 2; }),
       t + "\"type\":\"mouse_up\",\"x\":144.0,\"y\":90.0,\"xn\":0.1,\"yn\":0.1,\"button\":"
           "\"middle\"}\n"},
      {tap::kScrollWheel, with(at(720, 450), [](auto& e) { e.scroll_delta_axis1 = -3; }),
       t + "\"type\":\"scroll\",\"x\":720.0,\"y\":450.0,\"xn\":0.5,\"yn\":0.5,\"dx\":0.0,\"dy\":-3."
           "0}\n"},
      {tap::kScrollWheel, with(at(720, 450), [](auto& e) { e.scroll_delta_axis2 = 2; }),
       t + "\"type\":\"scroll\",\"x\":720.0,\"y\":450.0,\"xn\":0.5,\"yn\":0.5,\"dx\":2.0,\"dy\":0."
           "0}\n"},
      {tap::kKeyDown,
       with(at(0, 0),
            [](auto& e) {
              e.keycode = 36;
              e.unicode = u"\r";
            }),
       t + "\"type\":\"key_down\",\"key\":\"36\"}\n"},
      {tap::kKeyDown, with(at(0, 0, tap::kFlagSecondaryFn), [](auto& e) { e.keycode = 122; }),
       t + "\"modifiers\":{\"fn\":true},\"type\":\"key_down\",\"key\":\"122\"}\n"},
      {tap::kKeyUp,
       with(at(0, 0,
               tap::kFlagCommand | tap::kFlagShift | tap::kFlagControl | tap::kFlagAlternate |
                   tap::kFlagSecondaryFn | 0x100),
            [](auto& e) {
              e.keycode = 12;
              e.unicode = u"q";
            }),
       t + "\"modifiers\":{\"cmd\":true,\"shift\":true,\"ctrl\":true,\"alt\":true,\"fn\":true},"
           "\"type\":\"key_up\",\"key\":\"12\"}\n"},
      {tap::kKeyDown,
       with(at(0, 0, tap::kFlagAlternate),
            [](auto& e) {
              e.keycode = 35;
              e.unicode = u"\u03c0";
            }),
       t + "\"modifiers\":{\"alt\":true},\"type\":\"key_down\",\"key\":\"35\",\"text\":"
           "\"\xcf\x80\"}\n"},
  };
  auto src = source();
  ASSERT_TRUE(src.start(clock_, Collector::sink(events_)).has_value());
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    deliver(c.type, c.event);
    expected.push_back(c.line);
  }
  EXPECT_EQ(events_->lines(), expected);
  // Modifier changes alone are not observed at all.
  EXPECT_EQ(desktop_->last_tap_mask(), input::event_mask());
  EXPECT_EQ(desktop_->inject_event(tap::kFlagsChanged, at(1, 1, tap::kFlagShift)), 0u);
}

TEST(CaptureInputDecoding, MaskAndIgnoredTypes) {
  std::uint64_t expected = 0;
  for (int t : {1, 2, 3, 4, 5, 6, 7, 10, 11, 22, 25, 26, 27}) expected |= std::uint64_t{1} << t;
  EXPECT_EQ(input::event_mask(), expected);
  for (std::uint32_t type : {0u, 8u, 9u, 12u, 13u, 14u, 15u, 29u, tap::kTapDisabledByTimeout,
                             tap::kTapDisabledByUserInput}) {
    EXPECT_FALSE(input::map_event_kind(type, 1, 1, 0, 0, 0, 0, std::nullopt, 0, 0)) << type;
  }
  EXPECT_EQ(input::normalised(5, 1), 1.0);
  EXPECT_EQ(input::normalised(-1, 1), 0.0);
}

TEST(CaptureInputDecoding, KeyboardText) {
  struct Case {
    std::u16string units;
    std::optional<std::string> text;
  } cases[] = {
      {u"a", "a"},
      {u"", std::nullopt},
      {u"\r", std::nullopt},
      {u"\t", std::nullopt},
      {u"\x1b", std::nullopt},
      {u"\x7f\x85", std::nullopt},
      {u"\ta", "\ta"},
      {u"\u00e9", "\xc3\xa9"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {u"ab\xd800"
       u"cd",
       "ab"},                                             // unpaired high surrogate ends the text
      {u"x\xdc00", "x"},                                  // lone low surrogate too
      {u"0123456789abcdefXYZ", "0123456789abcdef"},       // 16 units kept
      {u"012345678901234\U0001F600", "012345678901234"},  // pair cut at 16: unpaired
  };
  for (const auto& c : cases) {
    tap::TapEvent e;
    e.unicode = c.units;
    EXPECT_EQ(input::keyboard_text(e), c.text);
  }
}

// A probe that answers only when the test lets it, with a button.
struct GatedProbe final : qv_capture::ElementProbe {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  mutable int calls = 0;
  bool open = false;
  std::optional<qv_schema::a11y::ElementRef> element_at(double, double) const override {
    std::unique_lock lock(mutex);
    ++calls;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    return qv_schema::a11y::ElementRef{"AXButton", "OK", std::nullopt, std::nullopt};
  }
  bool wait_for_calls(int n) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return calls >= n; });
  }
  void answer() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

TEST_F(CaptureInputSource, PressIsStampedAsItComesAndKeepsItsPlaceWhileItsTargetIsLookedUp) {
  auto probe = std::make_shared<GatedProbe>();
  auto src = source().with_element_probe(probe);
  ASSERT_TRUE(src.start(clock_, Collector::sink(events_)).has_value());
  clock_->value = 100;
  ASSERT_EQ(desktop_->inject_event(tap::kLeftMouseDown, at(1, 1)), 1u);
  ASSERT_TRUE(probe->wait_for_calls(1));
  // The tap goes on while the look-up waits; what comes next is stamped as it comes.
  clock_->value = 250;
  ASSERT_EQ(desktop_->inject_event(tap::kLeftMouseUp, at(1, 1)), 1u);
  ASSERT_EQ(desktop_->inject_event(tap::kMouseMoved, at(2, 2)), 1u);
  ASSERT_EQ(desktop_->inject_event(tap::kRightMouseDown, at(3, 3)), 1u);
  ASSERT_TRUE(probe->wait_for_calls(2));  // the second press is asked at once too
  EXPECT_EQ(events_->size(), 0u);         // held behind the press, in order
  probe->answer();
  ASSERT_TRUE(events_->wait_for(4));
  EXPECT_TRUE(src.stop().has_value());
  std::lock_guard lock(events_->mutex);
  ASSERT_EQ(events_->events.size(), 4u);
  const auto& e = events_->events;
  EXPECT_EQ(e[0].t_ms, 100u);
  EXPECT_TRUE(std::holds_alternative<qv_schema::event::MouseDown>(e[0].kind));
  ASSERT_TRUE(e[0].target.has_value());
  EXPECT_EQ(e[0].target->role, "AXButton");
  EXPECT_EQ(e[1].t_ms, 250u);
  EXPECT_TRUE(std::holds_alternative<qv_schema::event::MouseUp>(e[1].kind));
  EXPECT_FALSE(e[1].target.has_value());  // only presses are looked up
  EXPECT_TRUE(std::holds_alternative<qv_schema::event::MouseMove>(e[2].kind));
  EXPECT_TRUE(e[3].target.has_value());
  EXPECT_EQ(probe->calls, 2);
}

TEST_F(CaptureInputSource, StopDeliversThePressALookUpStillHolds) {
  auto probe = std::make_shared<GatedProbe>();
  auto src = source().with_element_probe(probe);
  ASSERT_TRUE(src.start(clock_, Collector::sink(events_)).has_value());
  ASSERT_EQ(desktop_->inject_event(tap::kLeftMouseDown, at(1, 1)), 1u);
  ASSERT_TRUE(probe->wait_for_calls(1));
  ASSERT_EQ(desktop_->inject_event(tap::kLeftMouseUp, at(1, 1)), 1u);
  // A second press, asked about once the tap has taken the release before it: events still
  // queued for the tap when it stops are dropped, which is not what this test is about.
  ASSERT_EQ(desktop_->inject_event(tap::kRightMouseDown, at(2, 2)), 1u);
  ASSERT_TRUE(probe->wait_for_calls(2));
  auto stopped = std::async(std::launch::async, [&] { return src.stop().has_value(); });
  probe->answer();  // the look-ups end within their time-out; here when answered
  EXPECT_TRUE(stopped.get());
  // Everything reached the sink before stop returned, and nothing comes after.
  EXPECT_EQ(events_->size(), 3u);
  EXPECT_EQ(desktop_->inject_event(tap::kLeftMouseDown, at(1, 1)), 0u);
}

TEST_F(CaptureInputSource, ContextFollowsTheFrontmostApplication) {
  desktop_->set_frontmost(RunningApplication{1, "com.example.editor", "Editor"});
  auto src = source();
  ASSERT_TRUE(src.start(clock_, Collector::sink(events_)).has_value());
  deliver(tap::kMouseMoved, at(1, 1));
  desktop_->set_frontmost(RunningApplication{2, std::nullopt, "Unbundled"});
  ASSERT_TRUE(watcher_caught_up(*desktop_));
  deliver(tap::kMouseMoved, at(1, 1));
  desktop_->set_frontmost(RunningApplication{3, std::nullopt, std::nullopt});
  ASSERT_TRUE(watcher_caught_up(*desktop_));
  deliver(tap::kMouseMoved, at(1, 1));
  std::lock_guard lock(events_->mutex);
  ASSERT_EQ(events_->events.size(), 3u);
  EXPECT_EQ(events_->events[0].context,
            (qv_schema::event::WindowContext{"com.example.editor", std::nullopt}));
  EXPECT_EQ(events_->events[1].context,
            (qv_schema::event::WindowContext{"Unbundled", std::nullopt}));
  EXPECT_FALSE(events_->events[2].context.has_value());
}

TEST_F(CaptureInputSource, ZeroSizedScreenCountsAsOnePoint) {
  auto src = source(0, 0);
  EXPECT_EQ(src.screen_w(), 1.0);
  EXPECT_EQ(src.screen_h(), 1.0);
  ASSERT_TRUE(src.start(clock_, Collector::sink(events_)).has_value());
  deliver(tap::kMouseMoved, at(5, -1));
  EXPECT_EQ(events_->lines().front(),
            "{\"t_ms\":1532,\"type\":\"mouse_move\",\"x\":5.0,\"y\":-1.0,\"xn\":1.0,\"yn\":0.0}\n");
}

// Waits until the watcher has stopped asking for the frontmost application.
bool watcher_quiet(FakeDesktop& desktop) {
  const auto before = desktop.frontmost_queries();
  std::this_thread::sleep_for(400ms);
  return desktop.frontmost_queries() == before;
}

TEST_F(CaptureInputSource, RefusedTapsFailStartAndLeaveNothingRunning) {
  struct Case {
    FakeDesktop::Fault fault;
    std::string text;
    CaptureError::Kind kind;
  } cases[] = {
      {FakeDesktop::Fault::kCreateEventTap,
       "permission not granted: Accessibility / Input Monitoring",
       CaptureError::Kind::kPermissionDenied},
      {FakeDesktop::Fault::kRunLoopSource,
       "capture source unavailable: failed to create CFRunLoop source for the event tap",
       CaptureError::Kind::kUnavailable},
      {FakeDesktop::Fault::kCurrentRunLoop,
       "capture source unavailable: event tap thread exited without reporting (run-loop / "
       "thread setup failure)",
       CaptureError::Kind::kUnavailable},
  };
  for (const auto& c : cases) {
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->fail(c.fault);
    input::MacosInputSource src(1440, 900, desktop);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    auto started = src.start(clock_, [token = std::move(token)](Event) {});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), c.kind);
    EXPECT_EQ(started.error().to_string(), c.text);
    EXPECT_EQ(desktop->live_taps(), 0u);
    EXPECT_TRUE(watch.expired());  // the sink was released
    EXPECT_TRUE(watcher_quiet(*desktop));
    // Idle and startable again once the fault is gone.
    desktop->fail(c.fault, false);
    auto collector = std::make_shared<Collector>();
    ASSERT_TRUE(src.start(clock_, Collector::sink(collector)).has_value());
    EXPECT_EQ(desktop->live_taps(), 1u);
    EXPECT_TRUE(src.stop().has_value());
  }
}

TEST_F(CaptureInputSource, LateTapNeverDeliversIntoTheFailedStartAndDoesNotStay) {
  // The late tap thread makes its tap 3.5 s after the failed start began.
  constexpr auto kLate = 3500ms;
  desktop_->set_tap_create_delay(kLate);
  auto failed_events = std::make_shared<Collector>();
  {
    auto src = source();
    const auto t0 = std::chrono::steady_clock::now();
    auto started = src.start(clock_, Collector::sink(failed_events));
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().to_string(),
              "capture source unavailable: event tap not ready within 2000ms");
    EXPECT_GE(waited, 2000ms);
    EXPECT_LT(waited, kLate);                 // the tap thread was not waited for
    EXPECT_EQ(failed_events.use_count(), 1);  // the failed start's sink is gone already

    // A new start while the late tap thread is still creating its tap.
    desktop_->set_tap_create_delay(0ms);
    ASSERT_TRUE(src.start(clock_, Collector::sink(events_)).has_value());
    std::this_thread::sleep_until(t0 + kLate + 500ms);  // the late tap has been made
    // It is dropped without ever being enabled: only the new start's tap stays.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (desktop_->live_taps() != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(desktop_->live_taps(), 1u);
    deliver(tap::kMouseMoved, at(1, 1));  // reaches exactly one enabled tap
    EXPECT_EQ(failed_events->size(), 0u);
    EXPECT_EQ(events_->size(), 1u);
    EXPECT_TRUE(src.stop().has_value());
  }
  EXPECT_EQ(desktop_->live_taps(), 0u);
}

TEST_F(CaptureInputSource, LateTapIsGoneAfterStopOrDestruction) {
  desktop_->set_tap_create_delay(2200ms);
  {
    auto src = source();
    ASSERT_FALSE(src.start(clock_, Collector::sink(events_)).has_value());
  }  // destruction waits for the late thread
  EXPECT_EQ(desktop_->live_taps(), 0u);
  EXPECT_EQ(desktop_->inject_event(tap::kMouseMoved, at(1, 1)), 0u);
}

TEST_F(CaptureInputSource, TapThreadStuckInTapCreationIsLetGoAtDestruction) {
  // The tap thread of the failed start stays in the tap creation until 4 s after the start:
  // still 2 s after the start gave up.
  constexpr auto kStuck = 4000ms;
  auto desktop = std::make_shared<FakeDesktop>();
  desktop->set_tap_create_delay(kStuck);
  auto clock = std::make_shared<FixedClock>();
  const std::weak_ptr<FakeDesktop> desktop_held = desktop;
  const std::weak_ptr<FixedClock> clock_held = clock;
  std::chrono::steady_clock::time_point destroyed_from;
  {
    input::MacosInputSource src(1440, 900, desktop);
    ASSERT_FALSE(src.start(std::move(clock), Collector::sink(events_)).has_value());
    destroyed_from = std::chrono::steady_clock::now();
  }
  // Not held up until the thread is done.
  EXPECT_LT(std::chrono::steady_clock::now() - destroyed_from, input::kLateTapWaitLimit + 750ms);
  // The thread, let go, keeps alive what it uses, and ends on its own without a tap.
  EXPECT_FALSE(clock_held.expired());
  EXPECT_EQ(desktop->live_taps(), 0u);
  desktop.reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((!clock_held.expired() || !desktop_held.expired()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(clock_held.expired());
  EXPECT_TRUE(desktop_held.expired());
}

TEST_F(CaptureInputSource, RestartKeepsOneTapAndStopIsIdempotent) {
  auto src = source();
  EXPECT_TRUE(src.stop().has_value());  // never started
  auto first = std::make_shared<Collector>();
  ASSERT_TRUE(src.start(clock_, Collector::sink(first)).has_value());
  ASSERT_TRUE(src.start(clock_, Collector::sink(events_)).has_value());
  EXPECT_EQ(desktop_->live_taps(), 1u);
  EXPECT_EQ(first.use_count(), 1);
  deliver(tap::kMouseMoved, at(1, 1));
  EXPECT_EQ(first->size(), 0u);
  EXPECT_TRUE(src.stop().has_value());
  EXPECT_TRUE(src.stop().has_value());
  EXPECT_EQ(desktop_->live_taps(), 0u);
  EXPECT_EQ(events_.use_count(), 1);
  EXPECT_TRUE(watcher_quiet(*desktop_));
}

TEST_F(CaptureInputSource, SinkThatThrowsIsNotCalledAgain) {
  // The callback reads the clock once per event just before the sink: the reads show how
  // far the tap thread got.
  struct CountingClock final : qv_capture::Clock {
    mutable std::atomic<int> reads{0};
    std::uint64_t now_ms() const override {
      ++reads;
      return 0;
    }
  };
  auto clock = std::make_shared<CountingClock>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto src = source();
  ASSERT_TRUE(src.start(clock,
                        [calls](Event) {
                          ++*calls;
                          throw std::runtime_error("writer broke");
                        })
                  .has_value());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(desktop_->inject_event(tap::kMouseMoved, at(1, 1)), 1u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (clock->reads.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(clock->reads.load(), 3);
  std::this_thread::sleep_for(100ms);  // room for a wrong third call to show
  EXPECT_EQ(calls->load(), 1);
  // The tap itself goes on running.
  EXPECT_TRUE(desktop_->wait_for_enabled_taps(1, 100ms));
}

TEST(CaptureForeground, FunctionsReadTheWorkspace) {
  namespace fg = qv_capture::platform::macos::foreground;
  FakeDesktop desktop;
  EXPECT_FALSE(fg::frontmost_pid(desktop));
  EXPECT_FALSE(fg::frontmost_bundle_id(desktop));
  EXPECT_FALSE(fg::frontmost(desktop));
  desktop.set_frontmost(RunningApplication{77, std::nullopt, "Notes"});
  EXPECT_EQ(fg::frontmost_pid(desktop), 77);
  EXPECT_FALSE(fg::frontmost_bundle_id(desktop));
  EXPECT_EQ(fg::frontmost(desktop), (qv_schema::event::WindowContext{"Notes", std::nullopt}));
  desktop.set_frontmost(RunningApplication{78, "com.apple.Notes", "Notes"});
  EXPECT_EQ(fg::frontmost_bundle_id(desktop), "com.apple.Notes");
  EXPECT_EQ(fg::frontmost(desktop)->app, "com.apple.Notes");
}

}  // namespace
