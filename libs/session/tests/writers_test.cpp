// The session writers on real files: the buffered file, the event sink's flush rules and
// its behaviour under several threads and a full disk, the poll loop's lines and timing,
// the flush timer and the free-space query.
#include "qv_session/writers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>

#include "fakes.hpp"
#include "qv_schema/json.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace qv_session {
namespace {

using namespace std::chrono_literals;
using qv_support::testing::read_file;
using qv_support::testing::TempDir;
using testing::eventually;
using testing::key_down;
using testing::read_lines;

std::uintmax_t size_on_disk(const std::filesystem::path& p) {
  return std::filesystem::file_size(p);
}

BufferedFile dev_full() {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  return BufferedFile(fd);
}

TEST(SessionBufferedFile, HoldsPiecesUntilFullAndWritesLargePiecesThrough) {
  TempDir tmp;
  const auto path = tmp.path() / "out";
  auto file = BufferedFile::create(path);
  ASSERT_TRUE(file.has_value());

  const std::string piece(1000, 'a');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(file->write(piece));
  EXPECT_EQ(size_on_disk(path), 0u);
  EXPECT_EQ(file->buffered(), 8000u);

  // The ninth piece does not fit: what is buffered goes out first.
  ASSERT_TRUE(file->write(piece));
  EXPECT_EQ(size_on_disk(path), 8000u);
  EXPECT_EQ(file->buffered(), 1000u);

  // A piece of the buffer's size or more goes straight to the file, after the buffer.
  ASSERT_TRUE(file->write(std::string(BufferedFile::kCapacity, 'b')));
  EXPECT_EQ(file->buffered(), 0u);
  const std::string text = read_file(path);
  ASSERT_EQ(text.size(), 9000u + BufferedFile::kCapacity);
  EXPECT_EQ(text[8999], 'a');
  EXPECT_EQ(text[9000], 'b');
}

TEST(SessionBufferedFile, FailedFlushKeepsTheBytesAndRefusesWhatDoesNotFit) {
  auto file = dev_full();
  ASSERT_TRUE(file.write("abc"));
  auto flushed = file.flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error(), ENOSPC);
  EXPECT_EQ(file.buffered(), 3u);

  auto refused = file.write(std::string(BufferedFile::kCapacity - 2, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(file.buffered(), 3u);
}

TEST(SessionBufferedFile, CreateTruncatesAndReportsErrno) {
  TempDir tmp;
  const auto path = tmp.path() / "out";
  { std::ofstream(path) << "old content"; }
  {
    auto file = BufferedFile::create(path);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("new"));
  }  // closing flushes
  EXPECT_EQ(read_file(path), "new");

  auto missing = BufferedFile::create(tmp.path() / "no" / "such" / "dir");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
}

class SessionEventSink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto file = BufferedFile::create(path_);
    ASSERT_TRUE(file.has_value());
    writer_ = std::make_shared<EventWriter>(std::move(*file));
  }

  TempDir tmp_;
  std::filesystem::path path_ = tmp_.path() / "events.jsonl";
  SharedEventWriter writer_;
  DroppedCounter dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(SessionEventSink, FlushesEveryFiftyWrittenLines) {
  auto sink = make_event_sink(writer_, dropped_);
  struct Step {
    int events;           // sent in this step
    std::size_t on_disk;  // lines in the file afterwards
  };
  // Short lines, so the buffer never fills by itself within a hundred events.
  for (const Step step : {Step{49, 0}, Step{1, 50}, Step{49, 50}, Step{1, 100}}) {
    for (int i = 0; i < step.events; ++i) sink(key_down(7, "1"));
    EXPECT_EQ(read_lines(path_).size(), step.on_disk);
  }
  EXPECT_EQ(read_lines(path_).front(), R"({"t_ms":7,"type":"key_down","key":"1"})");
  EXPECT_EQ(dropped_->load(), 0u);
}

TEST_F(SessionEventSink, LinesThatFailDoNotCountTowardsTheFlush) {
  auto sink = make_event_sink(writer_, dropped_);
  // A closed descriptor stands in for the file while five events arrive.
  BufferedFile parked(-1);
  auto swap_file = [&] { writer_->with_file([&](BufferedFile& f) { std::swap(f, parked); }); };
  for (int i = 0; i < 10; ++i) sink(key_down(1, "1"));
  swap_file();
  for (int i = 0; i < 5; ++i) sink(key_down(2, "2"));
  swap_file();
  EXPECT_EQ(dropped_->load(), 5u);
  for (int i = 0; i < 39; ++i) sink(key_down(3, "3"));
  EXPECT_EQ(read_lines(path_).size(), 0u);  // 49 written lines: no flush yet
  sink(key_down(4, "4"));
  EXPECT_EQ(read_lines(path_).size(), 50u);
}

TEST_F(SessionEventSink, EachSinkCountsItsOwnLines) {
  auto a = make_event_sink(writer_, dropped_);
  auto b = make_event_sink(writer_, dropped_);
  for (int i = 0; i < 30; ++i) {
    a(key_down(1, "a"));
    b(key_down(2, "b"));
  }
  EXPECT_EQ(read_lines(path_).size(), 0u);  // 60 lines written, but neither sink reached 50
  for (int i = 0; i < 20; ++i) a(key_down(1, "a"));
  EXPECT_EQ(read_lines(path_).size(), 80u);  // a's 50th line flushed everything buffered
}

TEST(SessionEventSinkFullDisk, CountsEventsThatCannotBeWritten) {
  auto writer = std::make_shared<EventWriter>(dev_full());
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto sink = make_event_sink(writer, dropped);
  const std::string line = qv_schema::event::to_json_line(key_down(7, "1"));
  const std::size_t fit = BufferedFile::kCapacity / line.size();

  // The 50-line flushes fail silently; lines are refused only once the buffer is full.
  for (std::size_t i = 0; i < fit + 25; ++i) sink(key_down(7, "1"));
  EXPECT_EQ(dropped->load(), 25u);
  EXPECT_EQ(writer->with_file([](BufferedFile& f) { return f.buffered(); }), fit * line.size());
}

TEST_F(SessionEventSink, LinesFromSeveralThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto sink = make_event_sink(writer_, dropped_);
        for (int i = 0; i < kPerThread; ++i) {
          qv_schema::event::Event e = key_down(static_cast<std::uint64_t>(i), std::to_string(t));
          std::get<qv_schema::event::KeyDown>(e.kind).text =
              std::string(static_cast<std::size_t>(i % 300), 'x');
          sink(std::move(e));
        }
      });
    }
    for (auto& th : threads) th.join();
    writer_.reset();  // the last holder closes the file after a final flush
  }
  const auto lines = read_lines(path_);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    auto value = qv_schema::json::parse(line);
    ASSERT_TRUE(value.has_value()) << line;
    const auto* members = value->as_object();
    ASSERT_NE(members, nullptr);
    const int t = std::stoi(*(*members)[2].second.as_string());
    const auto t_ms = (*members)[0].second.as_u64();
    ASSERT_EQ(t_ms, static_cast<std::uint64_t>(next[t])) << "thread " << t << " out of order";
    ++next[t];
  }
  EXPECT_EQ(dropped_->load(), 0u);
}

// ---- Poll loop ----------------------------------------------------------------------------

nlohmann::json snapshot_value(std::uint64_t t_ms) {
  nlohmann::json v;
  v["t_ms"] = t_ms;
  v["nodes"] = nlohmann::json::array();
  v["window_title"] = "Save";
  return v;
}

TEST(SessionPollLoop, StopSetBeforeStartTakesNoSnapshot) {
  TempDir tmp;
  const auto path = tmp.path() / "a11y.jsonl";
  auto file = BufferedFile::create(path);
  ASSERT_TRUE(file.has_value());
  std::atomic<bool> stop{true};
  int calls = 0;
  run_poll_loop(stop, *file, PollTiming{1000ms}, [&]() -> qv_capture::SnapshotResult {
    ++calls;
    return snapshot_value(1);
  });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(size_on_disk(path), 0u);
}

TEST(SessionPollLoop, WritesEachValueAsASortedLineAtOnceAndSkipsTheRest) {
  TempDir tmp;
  const auto path = tmp.path() / "html.jsonl";
  auto file = BufferedFile::create(path);
  ASSERT_TRUE(file.has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread thread([&] {
    run_poll_loop(stop, *file, PollTiming{10ms, 5ms}, [&]() -> qv_capture::SnapshotResult {
      const int n = calls.fetch_add(1);
      switch (n % 3) {
        case 0:
          return snapshot_value(static_cast<std::uint64_t>(n));
        case 1:
          return std::optional<nlohmann::json>();  // nothing to report
        default:
          return std::unexpected(qv_capture::CaptureError::Unavailable("no browser"));
      }
    });
  });
  // Lines reach the file as they are taken, without waiting for the loop to end.
  EXPECT_TRUE(eventually([&] { return read_lines(path).size() >= 3; }));
  stop = true;
  thread.join();
  const auto lines = read_lines(path);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"nodes":[],"t_ms":0,"window_title":"Save"})");
  EXPECT_EQ(lines[1], R"({"nodes":[],"t_ms":3,"window_title":"Save"})");
  EXPECT_EQ(lines.size(), static_cast<std::size_t>((calls.load() + 2) / 3));
  EXPECT_EQ(read_file(path).back(), '\n');
}

TEST(SessionPollLoop, WaitsThePeriodInStepsAfterEachSnapshot) {
  // Only the sleeps count: a 120 ms period in 50 ms steps sleeps 150 ms, and the 60 ms a
  // snapshot takes comes on top.
  TempDir tmp;
  auto file = BufferedFile::create(tmp.path() / "a11y.jsonl");
  ASSERT_TRUE(file.has_value());
  std::atomic<bool> stop{false};
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::thread thread([&] {
    run_poll_loop(stop, *file, PollTiming{120ms, 50ms}, [&]() -> qv_capture::SnapshotResult {
      starts.push_back(std::chrono::steady_clock::now());
      if (starts.size() == 4) stop = true;
      std::this_thread::sleep_for(60ms);
      return snapshot_value(1);
    });
  });
  thread.join();
  ASSERT_EQ(starts.size(), 4u);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], 210ms) << "interval " << i;
  }
}

TEST(SessionSpawnPoll, HandsTheSourceBackUnlessTheThreadEndsAbnormally) {
  auto script = std::make_shared<testing::Script>();
  TempDir tmp;
  {
    auto file = BufferedFile::create(tmp.path() / "a11y.jsonl");
    ASSERT_TRUE(file.has_value());
    auto run = spawn_poll<qv_capture::A11ySource>(
        std::make_unique<testing::FakeA11y>(script), std::move(*file), PollTiming{1000ms},
        [](qv_capture::A11ySource& s) { return s.snapshot(); });
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(eventually([&] { return script->count("a11y.snapshot") >= 1; }));
    auto back = run->stop_and_join();
    ASSERT_TRUE(back.has_value());
    EXPECT_NE(back->get(), nullptr);
    EXPECT_FALSE(run->stop_and_join().has_value());  // a second call is harmless
  }
  EXPECT_EQ(script->count("a11y.destroyed"), 1u);

  auto file = BufferedFile::create(tmp.path() / "html.jsonl");
  ASSERT_TRUE(file.has_value());
  auto run = spawn_poll<qv_capture::HtmlSource>(
      std::make_unique<testing::FakeHtml>(script), std::move(*file), PollTiming{1000ms},
      [](qv_capture::HtmlSource&) -> qv_capture::SnapshotResult {
        throw std::runtime_error("source broke");
      });
  ASSERT_TRUE(run.has_value());
  // The source goes with the thread that broke, before anyone asks for it back.
  EXPECT_TRUE(eventually([&] { return script->count("html.destroyed") == 1; }));
  EXPECT_FALSE(run->stop_and_join().has_value());
}

// ---- Flush timer ---------------------------------------------------------------------------

class SessionFlushTimer : public SessionEventSink {
 protected:
  std::shared_ptr<std::atomic<bool>> low_disk_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(SessionFlushTimer, FlushesBufferedEventsEachPeriod) {
  auto sink = make_event_sink(writer_, dropped_);
  auto timer = spawn_flush_timer(writer_, tmp_.path(), FlushTiming{200ms, 20ms}, low_disk_, {});
  ASSERT_TRUE(timer.has_value());
  sink(key_down(1, "1"));
  EXPECT_TRUE(eventually([&] { return read_lines(path_).size() == 1; }));
  sink(key_down(2, "2"));
  EXPECT_TRUE(eventually([&] { return read_lines(path_).size() == 2; }));
  ASSERT_TRUE(timer->stop_and_join().has_value());
}

TEST_F(SessionFlushTimer, FlushesOnceMoreWhenStoppedWithoutWaitingForThePeriod) {
  auto sink = make_event_sink(writer_, dropped_);
  auto timer =
      spawn_flush_timer(writer_, tmp_.path(), FlushTiming{std::chrono::hours(1)}, low_disk_, {});
  ASSERT_TRUE(timer.has_value());
  for (int i = 0; i < 3; ++i) sink(key_down(1, "1"));
  EXPECT_EQ(read_lines(path_).size(), 0u);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(timer->stop_and_join().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(read_lines(path_).size(), 3u);
}

TEST_F(SessionFlushTimer, RaisesTheLowDiskFlagBelowHalfAGibibyteAndNeverClearsIt) {
  std::atomic<std::uint64_t> free{kLowDiskBytes};
  std::atomic<int> probes{0};
  auto timer =
      spawn_flush_timer(writer_, tmp_.path(), FlushTiming{30ms, 10ms}, low_disk_,
                        [&](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
                          EXPECT_EQ(p, tmp_.path());
                          probes.fetch_add(1);
                          return free.load();
                        });
  ASSERT_TRUE(timer.has_value());
  ASSERT_TRUE(eventually([&] { return probes.load() >= 2; }));
  EXPECT_FALSE(low_disk_->load());
  free = kLowDiskBytes - 1;
  EXPECT_TRUE(eventually([&] { return low_disk_->load(); }));
  free = kLowDiskBytes * 4;
  const int seen = probes.load();
  ASSERT_TRUE(eventually([&] { return probes.load() >= seen + 2; }));
  EXPECT_TRUE(low_disk_->load());
}

// ---- Free space ---------------------------------------------------------------------------

TEST(SessionDisk, MeasuresAnExistingPathAndNothingElse) {
  TempDir tmp;
  EXPECT_TRUE(disk::available_bytes(tmp.path()).has_value());
  EXPECT_FALSE(disk::available_bytes(tmp.path() / "missing").has_value());
  EXPECT_FALSE(disk::available_bytes(tmp.path().string() + std::string("\0x", 2)).has_value());
}

TEST(SessionDisk, MultipliesAvailableBlocksByTheFragmentSize) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t blocks, fragment, block, bytes;
  };
  for (const Case c :
       {Case{1000, 4096, 8192, 4096000}, Case{1000, 0, 8192, 8192000}, Case{0, 4096, 4096, 0},
        Case{kMax / 2, 4, 4, kMax}, Case{kMax, 1, 4096, kMax}}) {
    EXPECT_EQ(disk::bytes_from_blocks(c.blocks, c.fragment, c.block), c.bytes)
        << c.blocks << " x " << c.fragment << "/" << c.block;
  }
}

}  // namespace
}  // namespace qv_session
