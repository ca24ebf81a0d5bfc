// How fast the Linux input tap turns input into events.jsonl lines, and what it adds to
// their latency. Needs a desktop, so it runs on the private one of the test wrapper:
//
//   libs/platform/tests/run_with_desktop.sh build/default/libs/platform/qv_test_window_manager
//       build/default/libs/qv-capture/qv_platform_input_bench    (one command line)
//
// 1. Tap latency: pointer moves injected through XTest at 1,000 per second; for each, the
//    time from the server having processed it (XSync returned) to the tap's callback on
//    its run loop. Every injected move must arrive.
// 2. Into events.jsonl: a recorder (with a stand-in video source) over the Linux input
//    source; moves injected at 1,000 per second and then as fast as XTest goes, counted as
//    lines of events.jsonl.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_fixture.hpp"
#include "qv_capture/platform/macos/input.hpp"
#include "qv_platform/desktop.hpp"
#include "qv_session/recorder.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace tap = qv_platform::tap;
using qv_platform::desktop_testing::Injector;

// Moves the pointer `count` times, `rate` per second (0: as fast as possible), never to
// where it already is (a move to the same spot is no event). Returns when each was sent.
std::vector<Clock::time_point> inject_moves(Injector& input, int count, int rate) {
  std::vector<Clock::time_point> sent;
  sent.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (rate > 0)
      std::this_thread::sleep_until(start + i * std::chrono::microseconds(1'000'000 / rate));
    input.move(100 + (i % 2) * 400 + (i / 2) % 300, 100 + (i / 600) % 500);
    sent.push_back(Clock::now());
  }
  return sent;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int tap_latency(Injector& input) {
  constexpr int kCount = 3000;
  std::mutex mutex;
  std::vector<Clock::time_point> seen;
  seen.reserve(kCount);
  std::promise<std::shared_ptr<qv_platform::RunLoop>> ready;
  std::thread tap_thread([&] {
    auto desktop = qv_platform::linux_desktop();
    auto loop = desktop->current_run_loop();
    auto t = desktop->create_listen_only_tap(tap::mask_bit(tap::kMouseMoved),
                                             [&](std::uint32_t, const tap::TapEvent&) {
                                               std::lock_guard lock(mutex);
                                               seen.push_back(Clock::now());
                                             });
    if (!t->add_to_run_loop(loop)) {
      ready.set_value(nullptr);
      return;
    }
    t->enable(true);
    ready.set_value(loop);
    loop->run();
  });
  auto loop = ready.get_future().get();
  if (!loop) {
    tap_thread.join();
    std::fprintf(stderr, "the tap could not attach to the display\n");
    return 1;
  }
  const auto sent = inject_moves(input, kCount, 1000);
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    {
      std::lock_guard lock(mutex);
      if (seen.size() >= sent.size()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  loop->stop();
  tap_thread.join();

  std::vector<double> latency;
  for (std::size_t i = 0; i < std::min(sent.size(), seen.size()); ++i) {
    latency.push_back(ms(seen[i] - sent[i]));
  }
  std::sort(latency.begin(), latency.end());
  const auto at = [&latency](double q) {
    return latency.empty() ? 0.0 : latency[static_cast<std::size_t>(q * (latency.size() - 1))];
  };
  std::printf(
      "tap latency at 1000/s: %zu of %zu moves delivered; median %.3f ms, p99 %.3f ms, max %.3f "
      "ms\n",
      seen.size(), sent.size(), at(0.5), at(0.99), at(1.0));
  return seen.size() == sent.size() ? 0 : 1;
}

class NullVideo final : public qv_capture::VideoSource {
 public:
  std::expected<void, qv_capture::CaptureError> start(const std::filesystem::path&,
                                                      qv_capture::SharedClock) override {
    return {};
  }
  std::expected<qv_capture::VideoStats, qv_capture::CaptureError> stop() override {
    return qv_capture::VideoStats{1, 0, 2, 2};
  }
};

std::size_t line_count(const std::filesystem::path& file) {
  std::ifstream in(file);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// One recording; `count` moves at `rate` per second. Returns the lines of events.jsonl and
// the time from the first injection until the last of them was written.
int into_events_file(Injector& input, int count, int rate, const char* label) {
  qv_support::testing::TempDir tmp;
  auto store = qv_store::Store::open(tmp.path() / "quen-lo.db");
  if (!store) return 1;
  auto desktop = qv_platform::linux_desktop();
  const auto screen = desktop->main_display();
  // Flushed every 20 ms, so the lines are seen soon after they are written.
  auto timed = qv_session::Recorder(
                   tmp.path() / "sessions", std::move(*store), std::make_unique<NullVideo>(),
                   std::make_unique<qv_capture::platform::macos::input::MacosInputSource>(
                       static_cast<std::uint32_t>(screen.width_points),
                       static_cast<std::uint32_t>(screen.height_points), desktop))
                   .with_timings({1000ms, 2000ms, 20ms});
  qv_session::SessionConfig config;
  config.name = "bench";
  auto started = timed.start(config);
  if (!started) {
    std::fprintf(stderr, "recording did not start: %s\n", started.error().to_string().c_str());
    return 1;
  }
  const auto events = tmp.path() / "sessions" / started->to_string() / "events.jsonl";
  std::this_thread::sleep_for(200ms);
  const auto first = Clock::now();
  inject_moves(input, count, rate);
  const auto injected = Clock::now();
  std::size_t lines = 0;
  auto last = injected;
  const auto until = injected + 10s;
  while (Clock::now() < until) {
    const auto n = line_count(events);
    if (n != lines) last = Clock::now();
    lines = n;
    if (lines >= static_cast<std::size_t>(count)) break;
    std::this_thread::sleep_for(5ms);
  }
  (void)timed.stop();
  lines = line_count(events);
  std::printf("%s: %zu of %d moves in events.jsonl; injected at %.0f/s, written at %.0f/s\n", label,
              lines, count, count / (ms(injected - first) / 1000.0),
              static_cast<double>(lines) / (ms(last - first) / 1000.0));
  return lines == static_cast<std::size_t>(count) ? 0 : 1;
}

}  // namespace

int main() {
  if (!qv_platform::desktop_testing::available("QV_TEST_X11")) {
    std::fprintf(stderr, "no X display: run through run_with_desktop.sh (%s)\n",
                 qv_platform::desktop_testing::missing_reason().c_str());
    return 2;
  }
  Injector input;
  int failures = tap_latency(input);
  failures += into_events_file(input, 5000, 1000, "recording at 1000/s");
  failures += into_events_file(input, 20000, 0, "recording, injected as fast as possible");
  return failures == 0 ? 0 : 1;
}
