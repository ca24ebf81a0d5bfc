// The input source with its element probe on the private desktop of run_with_desktop.sh: a
// press is stamped as it happens and carries the element it landed on, the link or button
// whose text was pressed, even while the pressed program is slow to answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/desktop_fixture.hpp"
#include "qv_capture/platform/macos/a11y.hpp"
#include "qv_capture/platform/macos/input.hpp"
#include "qv_capture/sync.hpp"
#include "qv_platform/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using qv_platform::desktop_testing::Injector;
using qv_platform::desktop_testing::ProbeWindow;
using qv_platform::desktop_testing::Rect;
namespace ev = qv_schema::event;

struct Collector {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ev::Event> events;

  qv_capture::EventSink sink() {
    return [this](ev::Event e) {
      {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
      }
      changed.notify_all();
    };
  }
  // Whether a press from index `from` on has come (the source hands it over once its element
  // was looked up), waiting 20 s at most.
  bool pressed_from(std::size_t from) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] {
      return std::any_of(
          events.begin() + static_cast<std::ptrdiff_t>(from), events.end(),
          [](const ev::Event& e) { return std::holds_alternative<ev::MouseDown>(e.kind); });
    });
  }
  // The first press from index `from` on, once the release after it has come too.
  std::optional<ev::Event> press_from(std::size_t from) {
    std::unique_lock lock(mutex);
    std::optional<ev::Event> press;
    changed.wait_for(lock, 20s, [&] {
      press.reset();
      for (std::size_t i = from; i < events.size(); ++i) {
        if (!press && std::holds_alternative<ev::MouseDown>(events[i].kind)) press = events[i];
        if (press && std::holds_alternative<ev::MouseUp>(events[i].kind)) return true;
      }
      return false;
    });
    return press;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

TEST(LinuxInputDesktop, APressTargetsWhatItFoundStampedAsItHappens) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  QV_REQUIRE_DESKTOP("QV_TEST_A11Y");
  auto desktop = qv_platform::linux_desktop();
  auto window = ProbeWindow::start(30s, {"--controls"});
  ASSERT_TRUE(window.has_value());
  // GTK registers its tree shortly after the window appears.
  for (const auto until = std::chrono::steady_clock::now() + 15s;
       !desktop->create_application_element(window->pid());) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the probe exposes no tree";
    std::this_thread::sleep_for(100ms);
  }

  auto clock = std::make_shared<qv_capture::sync::MonotonicClock>(
      qv_capture::sync::MonotonicClock::started_now());
  Collector collector;
  auto source =
      qv_capture::platform::macos::input::MacosInputSource(1280, 800, desktop)
          .with_element_probe(
              std::make_shared<qv_capture::platform::macos::a11y::MacosElementProbe>(desktop));
  ASSERT_TRUE(source.start(clock, collector.sink()).has_value());
  Injector input;

  struct Case {
    const char* name;
    Rect at;
    int freeze_ms;  // the probe's main loop blocked this long as it is pressed
    const char* role;
    const char* title;
    bool popup_open = false;  // pressed once the popup is on screen under the pointer
  };
  const std::vector<Case> cases = {
      {"static text in a link", window->link(), 0, "AXLink", "Open the page"},
      {"label in a button", window->labelled(), 0, "AXButton", "Send"},
      // Slow, but within the probe's one-second messaging time-out: the look-up waits for
      // the answer, the press's time stamp does not.
      {"link of a busy program", window->link(), 700, "AXLink", "Open the page"},
      // The press opens the popup over the combo box: the element it found is the combo box;
      // the next press, on the open popup, finds the item under the pointer.
      {"combo box that opens its popup", window->combo(), 0, "AXComboBox", nullptr},
      {"item of the open popup", window->combo(), 0, "AXMenuItem", "Red", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.at.width, 0);
    input.move(c.at.center_x(), c.at.center_y());
    if (c.popup_open) {
      ASSERT_TRUE(window->wait_for_line("popup shown", 10s).has_value());
    }
    if (c.freeze_ms > 0) {
      ASSERT_TRUE(window->send("freeze " + std::to_string(c.freeze_ms)));
      ASSERT_TRUE(window->wait_for_line("frozen", 10s).has_value());
    }
    const std::size_t from = collector.size();
    const auto before = clock->now_ms();
    input.button(1, true);
    const auto after = clock->now_ms();
    // Held, as a hand holds it, until the press was looked up: a popup its release closes is
    // still open then.
    ASSERT_TRUE(collector.pressed_from(from));
    input.button(1, false);
    const auto press = collector.press_from(from);
    ASSERT_TRUE(press.has_value());
    EXPECT_GE(press->t_ms, before);
    // A few milliseconds for the server to hand the event over, however long the look-up.
    EXPECT_LE(press->t_ms, after + 50);
    ASSERT_TRUE(press->target.has_value());
    EXPECT_EQ(press->target->role, c.role);
    if (c.title != nullptr) {
      EXPECT_EQ(press->target->name, c.title);
    }
  }
  EXPECT_TRUE(source.stop().has_value());
}

}  // namespace
