// The video source against real child processes: the shipped ffmpeg stand-in over the
// system ffmpeg/ffprobe, and scripted stand-ins for the ways ffmpeg misbehaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "qv_capture/platform/macos/video.hpp"
#include "qv_capture/sync.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace {

using qv_support::testing::read_file;
using qv_support::testing::TempDir;

namespace video = qv_capture::platform::macos::video;
using qv_capture::CaptureError;
using qv_schema::metadata::ResolutionMode;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kScripts = QV_CAPTURE_TEST_SCRIPTS;

class CaptureVideoProcess : public ::testing::Test {
 protected:
  void SetUp() override { output_ = dir_ / "video.mp4"; }

  video::MacosVideoSource scripted(const char* script,
                                   ResolutionMode mode = ResolutionMode::Native) {
    return video::MacosVideoSource(10, mode).with_binaries(kScripts / script, QV_FFPROBE_STANDIN);
  }

  qv_capture::SharedClock clock_ = std::make_shared<qv_capture::sync::MonotonicClock>(
      qv_capture::sync::MonotonicClock::started_now());
  TempDir tmp_{"qv-video"};
  std::filesystem::path dir_ = tmp_.path();
  std::filesystem::path output_;
};

// Polls `done` every 10 ms for up to `limit`; generous, as the suite runs on loaded
// machines, and free when things go well.
template <typename Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The highest "video_ms" in a sync log written so far.
std::uint64_t last_video_ms(const std::filesystem::path& log) {
  static const std::regex video_re(R"("video_ms":(\d+))");
  std::uint64_t last = 0;
  const auto text = read_file(log);
  for (std::sregex_iterator it(text.begin(), text.end(), video_re), end; it != end; ++it) {
    last = std::max<std::uint64_t>(last, std::stoull((*it)[1]));
  }
  return last;
}

TEST_F(CaptureVideoProcess, NewSourceUsesBareNamesAndStopWithoutStartFails) {
  video::MacosVideoSource source(30, ResolutionMode::P1080);
  EXPECT_EQ(source.ffmpeg_path(), "ffmpeg");
  EXPECT_EQ(source.ffprobe_path(), "ffprobe");
  for (int i = 0; i < 2; ++i) {
    auto stopped = source.stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().to_string(),
              "capture source unavailable: video stop() called without a prior start()");
  }
}

TEST_F(CaptureVideoProcess, RecordsATestSourceEndToEnd) {
  // The shipped stand-in turns the screen device into a real-time test pattern wider
  // than 1920, so the 1080p scale filter shows in the probed size (a flat one: cheap to
  // encode on a busy machine).
  ASSERT_EQ(::setenv("QV_FFMPEG_TEST_SOURCE", "testsrc=size=2560x144", 1), 0);
  // ffmpeg's own mask would leave its files readable by everyone.
  const mode_t mask = ::umask(022);
  auto source = video::MacosVideoSource(10, ResolutionMode::P1080)
                    .with_binaries(QV_FFMPEG_STANDIN, QV_FFPROBE_STANDIN);
  const auto started = Clock::now();
  auto ok = source.start(output_, clock_);
  ::unsetenv("QV_FFMPEG_TEST_SOURCE");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  // Record until ffmpeg reports 1.5 s of video, however long a loaded machine takes.
  const auto sync_path = dir_ / "video_sync.jsonl";
  EXPECT_TRUE(
      eventually([&] { return last_video_ms(sync_path) >= 1500; }, std::chrono::seconds(60)));
  auto stats = source.stop();
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  const auto clock_at_end = clock_->now_ms();
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();

  EXPECT_EQ(stats->width, 1920u);
  EXPECT_EQ(stats->height, 108u);
  EXPECT_GE(stats->duration_ms, 1500u);
  EXPECT_LE(stats->duration_ms, static_cast<std::uint64_t>(elapsed_ms));
  EXPECT_LE(stats->start_offset_ms + stats->duration_ms, static_cast<std::uint64_t>(elapsed_ms));
  EXPECT_GT(std::filesystem::file_size(output_), 0u);
  for (const auto& file : {output_, sync_path}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
  ::umask(mask);

  // video_sync.jsonl: compact lines whose video and session times both advance.
  const auto sync = read_file(dir_ / "video_sync.jsonl");
  const std::regex line_re(R"(\{"video_ms":(\d+),"t_ms":(\d+)\})");
  std::istringstream lines(sync);
  std::string line;
  std::uint64_t last_video = 0, last_t = 0;
  int count = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    const auto v = std::stoull(m[1]), t = std::stoull(m[2]);
    EXPECT_GE(v, last_video);
    EXPECT_GE(t, last_t);
    EXPECT_LE(t, clock_at_end);
    last_video = v;
    last_t = t;
    ++count;
  }
  EXPECT_GE(count, 2);
  EXPECT_EQ(sync.back(), '\n');
  EXPECT_GE(last_video + 600, stats->duration_ms);  // the final report comes near the end
}

TEST_F(CaptureVideoProcess, StartFailures) {
  const struct {
    const char* script;
    std::string text;
  } cases[] = {
      {"ffmpeg-denied", "permission not granted: Screen Recording"},
      {"ffmpeg-exits",
       "capture source unavailable: ffmpeg exited immediately after start: line three; line "
       "four; line five"},
      {"ffmpeg-exits-silently",
       "capture source unavailable: ffmpeg exited immediately after start"},
      {"ffmpeg-no-screen", "capture source unavailable: no avfoundation screen device found"},
      {"does-not-exist", "io error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // The scripts end at once, but a loaded machine may not even have run them by the
    // check 300 ms after the spawn: such a start succeeds, and the case is tried again.
    std::optional<video::MacosVideoSource> source;
    std::expected<void, CaptureError> started;
    for (int attempt = 0; attempt < 5 && (attempt == 0 || started.has_value()); ++attempt) {
      source.reset();
      source.emplace(scripted(c.script));
      started = source->start(output_, clock_);
    }
    ASSERT_FALSE(started.has_value()) << c.script;
    EXPECT_EQ(started.error().to_string(), c.text) << c.script;
    // A failed start leaves the source idle.
    EXPECT_EQ(source->stop().error().to_string(),
              "capture source unavailable: video stop() called without a prior start()");
  }
}

TEST_F(CaptureVideoProcess, ChildIgnoringQuitAndInterruptIsKilledAndTheFileStillProbed) {
  auto source = scripted("ffmpeg-stubborn");
  ASSERT_TRUE(source.start(output_, clock_).has_value());
  // The script has written its short video and now ignores us.
  ASSERT_TRUE(eventually([&] { return file_exists(dir_ / "ready"); }));
  const auto before = Clock::now();
  auto stats = source.stop();
  const auto took = Clock::now() - before;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(20));  // killed, not waited for
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->width, 320u);
  EXPECT_EQ(stats->height, 240u);
  EXPECT_EQ(stats->duration_ms, 1000u);
  EXPECT_GT(stats->start_offset_ms, 2000u);  // killed ~3 s after the signal, 1 s of video
}

TEST_F(CaptureVideoProcess, HugeStderrKeepsOnlyTheTailInTheMessage) {
  auto source = scripted("ffmpeg-noisy");
  ASSERT_TRUE(source.start(output_, clock_).has_value());
  ASSERT_TRUE(eventually([&] { return file_exists(dir_ / "ready"); }));
  auto stats = source.stop();
  ASSERT_FALSE(stats.has_value());
  // The tail keeps the last 8192 bytes: "\nlast\n" and 8186 of the 9000 "y"s.
  const std::string expected = "capture source unavailable: no readable video at " +
                               output_.string() + " \u2014 ffmpeg: " + std::string(8186, 'y') +
                               "; last";
  EXPECT_EQ(stats.error().to_string(), expected);
}

TEST_F(CaptureVideoProcess, NothingRecordedAndNothingSaid) {
  auto source = scripted("ffmpeg-quiet");
  ASSERT_TRUE(source.start(output_, clock_).has_value());
  ASSERT_TRUE(eventually([&] { return file_exists(dir_ / "ready"); }));
  auto stats = source.stop();
  EXPECT_TRUE(file_exists(dir_ / "quit-on-q"));  // "q" was enough: it ignores SIGINT
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().to_string(),
            "capture source unavailable: ffprobe could not read the finalized video at " +
                output_.string() + " (missing or truncated capture)");
}

TEST_F(CaptureVideoProcess, FfmpegThatEndsByItselfIsSeenAndStopStillProbesItsFile) {
  EXPECT_EQ(scripted("ffmpeg-dies").ended(), std::nullopt);  // idle
  auto source = scripted("ffmpeg-dies");
  ASSERT_TRUE(source.start(output_, clock_).has_value());
  ASSERT_TRUE(eventually([&] { return source.ended().has_value(); }));
  // Its last error line says why, and the texts no longer claim it ended at start.
  EXPECT_EQ(source.ended()->to_string(),
            "capture source unavailable: Error writing trailer: No space left on device");
  auto stopped = source.stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().to_string(), "capture source unavailable: no readable video at " +
                                             output_.string() +
                                             " \u2014 ffmpeg: Error writing trailer: No space "
                                             "left on device");
  EXPECT_EQ(source.ended(), std::nullopt);
  EXPECT_EQ(source.stop().error().to_string(),
            "capture source unavailable: video stop() called without a prior start()");
}

TEST_F(CaptureVideoProcess, StartingAgainWhileRecordingEndsTheFirstChild) {
  auto source = scripted("ffmpeg-quiet");
  ASSERT_TRUE(source.start(output_, clock_).has_value());
  ASSERT_TRUE(source.start(dir_ / "second.mp4", clock_).has_value());
  auto stats = source.stop();
  ASSERT_FALSE(stats.has_value());
  EXPECT_NE(stats.error().to_string().find("second.mp4"), std::string::npos);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(CaptureVideoProcess, DestroyingARecordingSourceEndsTheChild) {
  {
    auto source = scripted("ffmpeg-stubborn");
    ASSERT_TRUE(source.start(output_, clock_).has_value());
    ASSERT_TRUE(eventually([&] { return file_exists(dir_ / "ready"); }));
  }
  // The destructor killed and reaped the child that ignored it: no child is left.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
