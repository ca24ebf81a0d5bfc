#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "qv_capture/sync.hpp"
#include "qv_platform/child_process.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace {

using qv_support::testing::read_file;

using qv_capture::sync::parse_progress_out_time_ms;

TEST(CaptureProgressParse, Cases) {
  const struct {
    const char* line;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {"out_time=00:01:02.5", 62500},
      {"out_time=01:00:00.123456", 3600123},
      {"out_time=00:00:05", 5000},
      {"out_time=00:00:05.1234", 5123},
      {"out_time=00:00:05.", 5000},
      {"out_time= 00 : 00 : 05.25 ", 5250},
      {"out_time=00:00:05.5x", std::nullopt},
      {"out_time=5:00", std::nullopt},
      {"out_time=0:0:0:5", std::nullopt},
      {"out_time=00:00:.5", std::nullopt},
      {"out_time=:00:05", std::nullopt},
      {"out_time=-1:00:05", std::nullopt},
      {"out_time_us=1500999", 1500},
      {"out_time_ms=1500999", 1500},
      {"out_time_us=+2000", 2},
      {"out_time_us=+", std::nullopt},
      {"out_time_us=-5000", std::nullopt},
      {"out_time_us=N/A", std::nullopt},
      {"out_time=N/A", std::nullopt},
      {"out_time_us=18446744073709551615", 18446744073709551},
      {"out_time_us=18446744073709551616", std::nullopt},
      {"out_time_us=12a", std::nullopt},
      {" out_time_us = 2000000 ", 2000},
      {"out_time_us=", std::nullopt},
      {"OUT_TIME_US=2000", std::nullopt},
      {"total_size=2000", std::nullopt},
      {"out_time_us 2000", std::nullopt},
      {"progress=continue", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_progress_out_time_ms(c.line), c.ms) << c.line;
  }
}

// A clock that reads 100, 200, 300, ... so each log line shows which reading it took.
class SteppingClock final : public qv_capture::Clock {
 public:
  std::uint64_t now_ms() const override { return 100 * ++reads_; }
  mutable std::atomic<std::uint64_t> reads_{0};
};

class CaptureProgressReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // A reader that closed early must show as a failed write, not kill the test.
    qv_platform::ignore_sigpipe();
  }

  // Feeds `chunks` through a real pipe from another thread while the reader runs here.
  // Returns whether every byte was accepted by the pipe.
  bool run(const std::vector<std::string>& chunks, const std::filesystem::path& log) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::atomic<bool> all_written{true};
    std::thread writer([&, wfd = fds[1]] {
      for (const auto& chunk : chunks) {
        if (!qv_support::write_all(wfd, chunk)) all_written = false;
      }
      ::close(wfd);
    });
    qv_capture::sync::run_progress_reader(fds[0], clock_, log);
    writer.join();
    return all_written;
  }

  qv_support::testing::TempDir tmp_{"qv-progress"};
  std::filesystem::path dir_ = tmp_.path();
  std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>();
};

TEST_F(CaptureProgressReader, WritesOneLinePerReportWithATime) {
  const auto log = dir_ / "video_sync.jsonl";
  ASSERT_TRUE(run(
      {// several time keys: the last decides, one line
       "frame=30\nout_time_us=1000000\nout_time_ms=1000000\nout_time=00:00:01.000000\n",
       "progress=continue\n",
       // no time since the last report: nothing
       "frame=31\nprogress=continue\n",
       // split across writes, CRLF, blanks around
       "out_time_us=15", "00000\r\n  progress=continue  \r\n",
       // unusable time leaves nothing pending
       "out_time=N/A\nprogress=continue\n",
       // the final report counts
       "out_time=00:00:02.250\nprogress=end\n",
       // a time with no progress line after it is never written
       "out_time_us=9000000\n"},
      log));
  EXPECT_EQ(read_file(log),
            "{\"video_ms\":1000,\"t_ms\":100}\n"
            "{\"video_ms\":1500,\"t_ms\":200}\n"
            "{\"video_ms\":2250,\"t_ms\":300}\n");
  EXPECT_EQ(clock_->reads_, 3u);  // the clock is read only for written lines
}

TEST_F(CaptureProgressReader, TruncatesAnEarlierLog) {
  const auto log = dir_ / "video_sync.jsonl";
  std::ofstream(log) << "old content that must go\n";
  ASSERT_TRUE(run({"out_time_us=3000\nprogress=continue\n"}, log));
  EXPECT_EQ(read_file(log), "{\"video_ms\":3,\"t_ms\":100}\n");
}

TEST_F(CaptureProgressReader, KeepsDrainingAfterALineThatIsNotUtf8) {
  // Far more than a pipe buffer after the bad line: a reader that stopped reading
  // would leave the writer blocked or failing.
  const auto log = dir_ / "video_sync.jsonl";
  std::vector<std::string> chunks = {"out_time_us=1000000\nprogress=continue\n",
                                     "bad\xff\xfe line\n"};
  for (int i = 0; i < 200; ++i) {
    chunks.push_back(std::string(4000, 'x') + "\nout_time_us=5000000\nprogress=continue\n");
  }
  EXPECT_TRUE(run(chunks, log));
  EXPECT_EQ(read_file(log), "{\"video_ms\":1000,\"t_ms\":100}\n");
}

TEST_F(CaptureProgressReader, DrainsThePipeWhenTheLogCannotBeCreated) {
  const auto log = dir_ / "missing-dir" / "video_sync.jsonl";
  std::vector<std::string> chunks;
  for (int i = 0; i < 100; ++i)
    chunks.push_back("out_time_us=1000\nprogress=continue\n" + std::string(2000, ' ') + "\n");
  EXPECT_TRUE(run(chunks, log));
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(log.parent_path()));
}

}  // namespace
