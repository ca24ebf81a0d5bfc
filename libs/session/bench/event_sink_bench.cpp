// The event sink under load: four threads, each with its own sink as an input source would
// hold, write into one events.jsonl. Reports events written per second and checks that
// every event reached the file.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_schema/event.hpp"
#include "qv_session/writers.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace {

qv_schema::event::Event mouse_move(std::uint64_t i) {
  qv_schema::event::Event e;
  e.t_ms = 1000 + i;
  e.context = qv_schema::event::WindowContext{"com.apple.Safari", std::nullopt};
  const double x = 100.25 + static_cast<double>(i % 1440);
  const double y = 50.5 + static_cast<double>(i % 900);
  e.kind = qv_schema::event::MouseMove{x, y, x / 1440.0, y / 900.0};
  return e;
}

std::uint64_t count_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t lines = 0;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) lines += buf[i] == '\n' ? 1 : 0;
  }
  return lines;
}

void BM_EventSinkFourThreads(benchmark::State& state) {
  constexpr int kThreads = 4;
  const auto per_thread = static_cast<std::uint64_t>(state.range(0));
  const qv_support::testing::TempDir dir("qv-sink-bench");
  const auto path = dir.path() / "events.jsonl";

  std::uint64_t total = 0;
  for (auto _ : state) {
    auto file = qv_session::BufferedFile::create(path);
    if (!file) {
      state.SkipWithError("cannot create events.jsonl");
      break;
    }
    auto writer = std::make_shared<qv_session::EventWriter>(std::move(*file));
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, sink = qv_session::make_event_sink(writer, dropped)]() mutable {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        for (std::uint64_t i = 0; i < per_thread; ++i) sink(mouse_move(i));
      });
    }
    for (auto& th : threads) th.join();
    writer.reset();  // last holder: final flush and close
    const std::uint64_t expected = per_thread * kThreads;
    state.PauseTiming();
    if (dropped->load() != 0 || count_lines(path) != expected) {
      state.SkipWithError("events were lost");
      state.ResumeTiming();
      break;
    }
    total += expected;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_EventSinkFourThreads)->Arg(250'000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
