// The recording commands with the real capture sources: the video through the shipped ffmpeg
// stand-in (its test-pattern input, so no display is needed) and the input, accessibility,
// page and audio sources over the fake desktop. Start, stop, the queued files, the row.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <sstream>
#include <thread>

#include "quen_lo_app_lib/commands/recording.hpp"
#include "qv_capture/platform/macos/a11y.hpp"
#include "qv_capture/platform/macos/audio.hpp"
#include "qv_capture/platform/macos/html.hpp"
#include "qv_capture/platform/macos/input.hpp"
#include "qv_capture/platform/macos/video.hpp"
#include "qv_schema/session_files.hpp"
#include "qv_support/testing/temp_dir.hpp"
#include "test_app.hpp"

namespace quen_lo_app_lib::commands::testing {
namespace {

namespace files = qv_schema::session_files;
using namespace std::chrono_literals;
namespace macos = qv_capture::platform::macos;

class RecordingEndToEndTest : public CommandsTest {
 protected:
  RecordingEndToEndTest() { ::setenv("QV_FFMPEG_TEST_SOURCE", "testsrc=size=2048x1152", 1); }
  ~RecordingEndToEndTest() override { ::unsetenv("QV_FFMPEG_TEST_SOURCE"); }

  void SetUp() override {
    desktop_->set_accessibility_trusted(true);
    desktop_->set_screen_capture_granted(true);
    desktop_->set_frontmost(qv_platform::RunningApplication{42, "org.example.Editor", "Editor"});
    auto video = std::make_unique<macos::video::MacosVideoSource>(
        macos::video::MacosVideoSource(kRecordingFps, kRecordingMode)
            .with_binaries(QV_FFMPEG_STANDIN, QV_FFPROBE_STANDIN));
    auto input = std::make_unique<macos::input::MacosInputSource>(
        macos::input::MacosInputSource(1440, 900, desktop_)
            .with_element_probe(std::make_shared<macos::a11y::MacosElementProbe>(desktop_)));
    manage_state(std::move(video), std::move(input), [this](qv_session::Recorder recorder) {
      return std::move(recorder)
          .with_a11y(std::make_unique<macos::a11y::MacosA11ySource>(desktop_))
          .with_html(std::make_unique<macos::html::MacosHtmlSource>(desktop_,
                                                                    tmp_.path() / "no-osascript"))
          .with_audio(std::make_unique<macos::audio::MacosAudioSource>(desktop_));
    });
    manage_services();
  }

  // Waits until ffmpeg reports encoded video, so the stop finds a readable file however slowly
  // a loaded machine lets the stand-in start.
  static bool wait_for_video(const std::filesystem::path& dir) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      std::istringstream lines(qv_support::testing::read_file(dir / files::kVideoSync));
      for (std::string line; std::getline(lines, line);) {
        const auto v = nlohmann::json::parse(line, nullptr, false);
        if (v.is_object() && v.value("video_ms", 0) > 0) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::vector<std::string> queued_keys() {
    std::vector<std::string> keys;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, status, total_bytes FROM upload_jobs ORDER BY id", -1,
                       &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), "pending");
      EXPECT_GT(sqlite3_column_int64(stmt, 2), 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return keys;
  }
};

TEST_F(RecordingEndToEndTest, StartStopAndTheQueuedFiles) {
  **state_->auth_cache.lock() = SignedIn{{"user-7", "u7@example.test", std::nullopt}};

  const Answer started = invoke(app_, "start_recording", {{"name", "Fill the form"}});
  ASSERT_TRUE(started.ok) << started.json;
  const std::string id = started.value().get<std::string>();
  EXPECT_EQ(invoke(app_, "recording_state").json, R"("recording")");
  ASSERT_TRUE(desktop_->wait_for_enabled_taps(1, 5s));
  ASSERT_TRUE(wait_for_video(sessions_dir_ / id));

  qv_platform::tap::TapEvent key;
  key.keycode = 0;
  key.unicode = u"a";
  ASSERT_EQ(desktop_->inject_event(qv_platform::tap::kKeyDown, key), 1u);

  const Answer stopped = invoke(app_, "stop_recording", {}, 60s);
  ASSERT_TRUE(stopped.ok) << stopped.json;
  EXPECT_EQ(stopped.json, "null");
  EXPECT_EQ(invoke(app_, "recording_state").json, R"("idle")");

  const std::string prefix = "sessions/user-7/" + id + "/";
  EXPECT_EQ(queued_keys(),
            (std::vector<std::string>{prefix + "video.mp4", prefix + "events.jsonl",
                                      prefix + "metadata.json", prefix + "video_sync.jsonl"}));
  const Answer list = invoke(app_, "list_sessions");
  ASSERT_TRUE(list.ok);
  const auto row = list.value().at(0);
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["task"], "Fill the form");
  EXPECT_EQ(row["state"], "Submitted");
  EXPECT_GT(row["duration_ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(row["uploaded"], false);
  EXPECT_EQ(row["upload_failed"], false);
  const std::string metadata =
      qv_support::testing::read_file(sessions_dir_ / id / files::kMetadata);
  EXPECT_NE(metadata.find(R"("os": "linux")"), std::string::npos) << metadata;
}

TEST_F(RecordingEndToEndTest, AMissingGrantGivesTheLongForm) {
  desktop_->fail(qv_platform::testing::FakeDesktop::Fault::kCreateEventTap);
  EXPECT_EQ(invoke(app_, "start_recording", {{"name", ""}}, 60s).error(),
            "Could not start recording: permission not granted: Accessibility / Input Monitoring. "
            "Grant Screen Recording + Accessibility to Olvarn in System Settings \u203a Privacy & "
            "Security, then try again.");
  EXPECT_EQ(invoke(app_, "recording_state").json, R"("idle")");
  EXPECT_TRUE(open_store().list_sessions()->empty());
}

}  // namespace
}  // namespace quen_lo_app_lib::commands::testing
