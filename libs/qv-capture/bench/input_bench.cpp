// The input path from the tap callback to the sink, in events per second: decoding, the
// context copy, the clock and a sink that writes the events.jsonl line, as the recorder's
// does. The last one goes through the fake desktop's run loop and tap thread too.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "platform/macos/input_tap.hpp"
#include "qv_capture/platform/macos/input.hpp"
#include "qv_capture/sync.hpp"
#include "qv_platform/testing/fake_desktop.hpp"

namespace {

namespace input = qv_capture::platform::macos::input;
namespace tap = qv_platform::tap;

struct LineSink {
  std::string buffer;
  std::size_t lines = 0;
  void write(const qv_schema::event::Event& e) {
    qv_schema::event::append_json_line(buffer, e);
    ++lines;
    if (buffer.size() > (1u << 20)) buffer.clear();  // stands for the flush to the file
  }
};

input::detail::TapCallbackState make_state(const std::shared_ptr<LineSink>& out) {
  input::detail::TapCallbackState state;
  state.screen_w = 1440;
  state.screen_h = 900;
  state.clock = std::make_shared<qv_capture::sync::MonotonicClock>(
      qv_capture::sync::MonotonicClock::started_now());
  state.context = std::make_shared<input::detail::ContextCell>();
  state.context->value = qv_schema::event::WindowContext{"com.apple.Safari", std::nullopt};
  state.sink = std::make_shared<input::detail::SinkCell>(
      [out](qv_schema::event::Event e) { out->write(e); });
  return state;
}

void BM_TapCallbackToSink(benchmark::State& bench, std::uint32_t type) {
  auto out = std::make_shared<LineSink>();
  const auto state = make_state(out);
  tap::TapEvent event;
  event.x = 840.25;
  event.y = 466.0;
  event.flags = tap::kFlagCommand;
  event.keycode = 0;
  event.unicode = u"a";
  for (auto _ : bench) {
    event.x += 0.25;
    input::detail::handle_tap_event(state, type, event);
  }
  benchmark::DoNotOptimize(out->buffer.data());
  bench.SetItemsProcessed(static_cast<std::int64_t>(out->lines));
}
BENCHMARK_CAPTURE(BM_TapCallbackToSink, mouse_move, tap::kMouseMoved);
BENCHMARK_CAPTURE(BM_TapCallbackToSink, key_down, tap::kKeyDown);

// Through a running source: injected on this thread, delivered on the tap thread.
void BM_InjectedToSink(benchmark::State& bench) {
  auto desktop = std::make_shared<qv_platform::testing::FakeDesktop>();
  desktop->set_frontmost(qv_platform::RunningApplication{1, "com.apple.Safari", "Safari"});
  input::MacosInputSource source(1440, 900, desktop);
  auto delivered = std::make_shared<std::atomic<std::int64_t>>(0);
  auto out = std::make_shared<LineSink>();
  auto clock = std::make_shared<qv_capture::sync::MonotonicClock>(
      qv_capture::sync::MonotonicClock::started_now());
  if (!source.start(clock, [out, delivered](qv_schema::event::Event e) {
        out->write(e);
        delivered->fetch_add(1, std::memory_order_release);
      })) {
    bench.SkipWithError("start failed");
    return;
  }
  tap::TapEvent event;
  event.x = 10;
  event.y = 10;
  constexpr std::int64_t kBatch = 1000;
  std::int64_t sent = 0;
  for (auto _ : bench) {
    // A batch is timed until its last event has reached the sink.
    for (std::int64_t i = 0; i < kBatch; ++i) desktop->inject_event(tap::kMouseMoved, event);
    sent += kBatch;
    while (delivered->load(std::memory_order_acquire) < sent) {
    }
  }
  bench.SetItemsProcessed(sent);
  (void)source.stop();
}
BENCHMARK(BM_InjectedToSink)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
