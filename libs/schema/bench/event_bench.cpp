// Serialising events.jsonl lines: the event sink runs this once per input event.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "qv_schema/event.hpp"

namespace {

using qv_schema::event::Event;

std::vector<Event> mouse_moves(std::size_t n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> x(0.0, 1512.0);
  std::uniform_real_distribution<double> y(0.0, 982.0);
  std::vector<Event> events;
  events.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Event e;
    e.t_ms = 1000 + i * 8;
    e.context = qv_schema::event::WindowContext{"com.apple.Safari", std::nullopt};
    // Positions come in quarter points; the normalised values have full-length digits.
    const double px = static_cast<double>(static_cast<int>(x(rng) * 4)) / 4;
    const double py = static_cast<double>(static_cast<int>(y(rng) * 4)) / 4;
    e.kind = qv_schema::event::MouseMove{px, py, px / 1512.0, py / 982.0};
    events.push_back(std::move(e));
  }
  return events;
}

void BM_MouseMoveLine(benchmark::State& state) {
  const auto events = mouse_moves(1024);
  std::string line;
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    line.clear();
    qv_schema::event::append_json_line(line, events[i++ & 1023]);
    bytes += line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MouseMoveLine);

void BM_MouseDownLineWithTarget(benchmark::State& state) {
  Event e = mouse_moves(1).front();
  e.kind = qv_schema::event::MouseDown{840.25, 466.0, 0.5835069444444444, 0.5177777777777778,
                                       qv_schema::event::MouseButton::Left};
  e.target = qv_schema::a11y::ElementRef{"AXButton", "OK", std::nullopt,
                                         qv_schema::a11y::Bounds{812.0, 455.5, 64.0, 22.0}};
  e.modifiers.cmd = true;
  std::string line;
  for (auto _ : state) {
    line.clear();
    qv_schema::event::append_json_line(line, e);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MouseDownLineWithTarget);

}  // namespace

BENCHMARK_MAIN();
