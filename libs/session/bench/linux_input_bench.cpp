// How fast and how exactly the Linux input tap turns input into events.jsonl lines. Needs
// a desktop, so it runs on the private one of the test wrapper:
//
//   libs/platform/tests/run_with_desktop.sh build/default/libs/platform/qv_test_window_manager
//       build/default/libs/session/qv_session_input_bench  (one command line)
//
// 1. Tap latency: pointer moves injected through XTest at 1,000 per second, and left-button
//    presses on the bare desktop (no window there, so no client listens for them) 20 per
//    second; for each, the time from the server having processed it (XSync returned; for
//    the presses, which are sent without a reply as a mouse sends them, their sending) to
//    the tap's callback on its run loop. Every injected event must arrive.
// 2. Into events.jsonl while the screen is recorded (the shipped ffmpeg stand-in, x11grab of
//    the display): pointer moves injected through XTest for 10 s at 1,000/s, 5,000/s and as
//    fast as XTest goes, without waiting for the server per move; the recording stops one
//    second after the last. Lines must equal moves, and at least 99.9 % of them must carry
//    their own move's position (not a later one's).
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_fixture.hpp"
#include "desktop/linux_recorder.hpp"
#include "qv_capture/platform/macos/display.hpp"
#include "qv_platform/desktop.hpp"
#include "qv_session/recorder.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace tap = qv_platform::tap;
using qv_platform::desktop_testing::Injector;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The latency of `count` events of the kind `type`, sent by `send` (the i-th, returning when
// the server has processed it) `rate` per second.
int tap_latency(const char* what, std::uint32_t type, int count, int rate,
                const std::function<void(int)>& send) {
  std::mutex mutex;
  std::vector<Clock::time_point> seen;
  seen.reserve(static_cast<std::size_t>(count));
  std::promise<std::shared_ptr<qv_platform::RunLoop>> ready;
  std::thread tap_thread([&] {
    auto desktop = qv_platform::linux_desktop();
    auto loop = desktop->current_run_loop();
    auto t = desktop->create_listen_only_tap(tap::mask_bit(type),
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
  std::vector<Clock::time_point> sent;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + i * std::chrono::microseconds(1'000'000 / rate));
    send(i);
    sent.push_back(Clock::now());
  }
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
  std::printf("tap latency, %s: %zu of %zu delivered; median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              what, seen.size(), sent.size(), at(0.5), at(0.99), at(1.0));
  return seen.size() == sent.size() ? 0 : 1;
}

// Where the i-th move of a burst goes: never where the one before went (a move to the same
// spot is no event), inside the smallest screen the wrapper makes.
std::pair<int, int> move_target(long i) {
  return {static_cast<int>(100 + i % 1000), static_cast<int>(100 + (i / 1000) % 500)};
}

// Moves through XTest on a connection of its own, flushed in batches, never waiting for the
// server per move, `rate` per second (0: as fast as the server takes them) for `duration`.
// Returns the number of moves, all processed by the server when it returns.
long inject_burst(int rate, std::chrono::seconds duration) {
  ::Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 0;
  long sent = 0;
  const auto start = Clock::now();
  const auto end = start + duration;
  for (auto now = start; now < end; now = Clock::now()) {
    long due = 0;
    if (rate > 0) {
      due = static_cast<long>(std::chrono::duration<double>(now - start).count() * rate) + 1;
    } else {
      due = sent + 256;
      // Keeps at most a few batches in flight, so the time bounds what the server did.
      if (sent % 4096 == 0) XSync(d, False);
    }
    for (; sent < due; ++sent) {
      const auto [x, y] = move_target(sent);
      XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    }
    XFlush(d);
    if (rate > 0) std::this_thread::sleep_for(500us);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return sent;
}

struct Burst {
  std::size_t lines = 0;
  std::size_t moves_read = 0;
  std::size_t own_position = 0;
};

// Lines of the file, and how many of its mouse_move lines carry the position of their own
// move, in order.
Burst read_events(const std::filesystem::path& file) {
  Burst b;
  long next = 0;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    ++b.lines;
    if (line.find("\"type\":\"mouse_move\"") == std::string::npos) continue;
    const auto xs = line.find("\"x\":");
    const auto ys = line.find("\"y\":");
    if (xs == std::string::npos || ys == std::string::npos) continue;
    const double x = std::strtod(line.c_str() + xs + 4, nullptr);
    const double y = std::strtod(line.c_str() + ys + 4, nullptr);
    // The line of move `next`, or of one shortly after it when the server dropped some
    // (its input queue overflows at hundreds of thousands per second): no later line may
    // carry an earlier move's position, nor an earlier line a later one's.
    for (long k = next; k < next + 256; ++k) {
      const auto [ex, ey] = move_target(k);
      if (x == ex && y == ey) {
        ++b.own_position;
        next = k + 1;
        break;
      }
    }
    ++b.moves_read;
  }
  return b;
}

// One recording with video; moves for 10 s at `rate` per second (0: as fast as possible),
// stopped one second after the last.
int into_events_file(int rate, const char* label) {
  qv_support::testing::TempDir tmp;
  auto store = qv_store::Store::open(tmp.path() / "quen-lo.db");
  if (!store) return 1;
  auto desktop = qv_platform::linux_desktop();
  const auto screen = qv_capture::platform::macos::display::main_screen(*desktop);
  ::unsetenv("QV_FFMPEG_TEST_SOURCE");  // the stand-in records the X display itself
  auto recorder = qv_session::testing::linux_recorder(tmp.path() / "sessions", std::move(*store),
                                                      desktop, /*every_source=*/false)
                      .with_timings({1000ms, 2000ms, 500ms});
  const auto config = qv_session::testing::linux_session("bench", screen, /*every_source=*/false);
  auto started = recorder.start(config);
  if (!started) {
    std::fprintf(stderr, "recording did not start: %s\n", started.error().to_string().c_str());
    return 1;
  }
  const auto events = tmp.path() / "sessions" / started->to_string() / "events.jsonl";
  std::this_thread::sleep_for(500ms);
  const auto first = Clock::now();
  const long moves = inject_burst(rate, 10s);
  const double seconds = ms(Clock::now() - first) / 1000.0;
  std::this_thread::sleep_for(1s);
  auto stopped = recorder.stop();
  if (!stopped) {
    std::fprintf(stderr, "recording did not stop: %s\n", stopped.error().to_string().c_str());
    return 1;
  }
  const Burst b = read_events(events);
  const double own =
      b.moves_read > 0 ? 100.0 * static_cast<double>(b.own_position) / b.moves_read : 0.0;
  std::printf(
      "%s: %ld moves in %.1f s (%.0f/s); %zu lines (%+ld); %.3f %% of them with their own "
      "position\n",
      label, moves, seconds, moves / seconds, b.lines, static_cast<long>(b.lines) - moves, own);
  std::fflush(stdout);
  return static_cast<long>(b.lines) == moves && own >= 99.9 ? 0 : 1;
}

}  // namespace

int main() {
  if (!qv_platform::desktop_testing::parts_up({"QV_TEST_X11"})) return 2;
  Injector input;
  int failures = tap_latency("moves at 1000/s", tap::kMouseMoved, 3000, 1000, [&input](int i) {
    input.move(100 + (i % 2) * 400 + (i / 2) % 300, 100 + (i / 600) % 500);
  });
  input.move(5, 5);
  // Sent without waiting for a reply, as a hand on a mouse: a reply to the sender would make
  // the server send everything it holds, the tap's events too.
  ::Display* own = XOpenDisplay(nullptr);
  if (own == nullptr) return 1;
  failures +=
      tap_latency("presses on the bare desktop at 20/s", tap::kLeftMouseDown, 100, 20, [own](int) {
        XTestFakeButtonEvent(own, 1, True, CurrentTime);
        XTestFakeButtonEvent(own, 1, False, CurrentTime);
        XFlush(own);
      });
  XCloseDisplay(own);
  failures += into_events_file(1000, "recording video, 1000/s");
  failures += into_events_file(5000, "recording video, 5000/s");
  failures += into_events_file(0, "recording video, as fast as XTest goes");
  return failures == 0 ? 0 : 1;
}
