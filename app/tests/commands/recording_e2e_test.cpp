// The recording commands with the real capture sources: the video through the shipped ffmpeg
// stand-in (its test-pattern input, so no display is needed) and the input, accessibility,
// page and audio sources over the fake desktop. Start, stop, the queued files, the row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "quen_lo_app_lib/commands/recording.hpp"
#include "quen_lo_app_lib/recording_watch.hpp"
#include "qv_capture/platform/macos/a11y.hpp"
#include "qv_capture/platform/macos/audio.hpp"
#include "qv_capture/platform/macos/html.hpp"
#include "qv_capture/platform/macos/input.hpp"
#include "qv_capture/platform/macos/video.hpp"
#include "qv_platform/child_process.hpp"
#include "qv_schema/session_files.hpp"
#include "qv_support/testing/temp_dir.hpp"
#include "test_app.hpp"

namespace quen_lo_app_lib::commands::testing {
namespace {

namespace files = qv_schema::session_files;
using namespace std::chrono_literals;
namespace macos = qv_capture::platform::macos;

// A process whose command line names a path: the capture processes of one session.
struct Process {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  std::filesystem::path exe;
};

std::vector<Process> processes_naming(const std::string& needle) {
  std::vector<Process> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find(needle) == std::string::npos) continue;
    Process p;
    p.pid = static_cast<pid_t>(std::stol(name));
    std::ifstream stat(entry.path() / "stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), {});
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;  // gone meanwhile
    std::istringstream rest(line.substr(close + 2));
    rest >> p.state >> p.parent;
    p.exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    found.push_back(p);
  }
  return found;
}

// The state letter of a process ('Z' once it has ended and waits to be reaped), '?' when gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), {});
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Polls `done` for up to 30 s: long enough for a loaded machine, free when things go well.
template <typename Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Living (not zombie) processes naming `needle`.
std::size_t live_processes_naming(const std::string& needle) {
  std::size_t n = 0;
  for (const auto& p : processes_naming(needle)) n += p.state != 'Z' ? 1 : 0;
  return n;
}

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

  // The highest video time ffmpeg has reported so far.
  static std::uint64_t last_video_ms(const std::filesystem::path& dir) {
    std::uint64_t last = 0;
    std::istringstream lines(qv_support::testing::read_file(dir / files::kVideoSync));
    for (std::string line; std::getline(lines, line);) {
      const auto v = nlohmann::json::parse(line, nullptr, false);
      if (v.is_object()) last = std::max<std::uint64_t>(last, v.value("video_ms", 0));
    }
    return last;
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

// ffmpeg killed mid-recording: the session ends as a Stop would end it, with all but the last
// ~2 s of the video, and the window is told why once.
TEST_F(RecordingEndToEndTest, KilledFfmpegEndsTheSessionKeepingWhatWasRecorded) {
  const struct {
    const char* name;
    const char* source;
  } screens[] = {
      {"still screen", "color=c=gray:size=2048x1152"},
      {"moving screen", "testsrc=size=2048x1152"},
  };
  for (const auto& screen : screens) {
    SCOPED_TRACE(screen.name);
    ASSERT_EQ(::setenv("QV_FFMPEG_TEST_SOURCE", screen.source, 1), 0);
    const Answer started = invoke(app_, "start_recording", {{"name", screen.name}}, 60s);
    ASSERT_TRUE(started.ok) << started.json;
    const std::string id = started.value().get<std::string>();
    const auto dir = sessions_dir_ / id;
    // Enough video for whole fragments, however slowly a loaded machine encodes.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (last_video_ms(dir) < 4500 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    const std::uint64_t reported = last_video_ms(dir);
    ASSERT_GE(reported, 4500u);

    // The real ffmpeg under the stand-in, and the stand-in itself (this process's child).
    std::optional<Process> ffmpeg, stand_in;
    for (const auto& p : processes_naming(dir.string())) {
      if (p.exe.filename() == "ffmpeg") ffmpeg = p;
      if (p.parent == ::getpid()) stand_in = p;
    }
    ASSERT_TRUE(ffmpeg && stand_in);
    ASSERT_EQ(::kill(ffmpeg->pid, SIGKILL), 0);
    // Once the stand-in has passed ffmpeg's end on, a single look of the watch, which looks
    // every half second, sees it and ends the session.
    ASSERT_TRUE(eventually([&] { return process_state(stand_in->pid) == 'Z'; }));
    const auto reason = watch_recording_once(*state_);
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->rfind("Screen capture stopped after 0:", 0), 0u) << *reason;
    EXPECT_LT(reason->size(), 200u) << *reason;
    EXPECT_EQ(reason->find("immediately"), std::string::npos) << *reason;
    EXPECT_EQ(invoke(app_, "recording_state").error(), *reason);
    EXPECT_EQ(invoke(app_, "recording_state").json, R"("idle")");

    // All but the last ~2 s are readable; row and metadata.json say what the file holds.
    const auto probe = qv_platform::run_collect(QV_FFPROBE_STANDIN,
                                                macos::video::probe_args(dir / files::kVideo), 30s);
    ASSERT_TRUE(probe.has_value());
    const auto probed = macos::video::parse_probe_output(probe->out);
    ASSERT_TRUE(probed.has_value()) << probe->err;
    EXPECT_GE(probed->duration_ms + 2100, reported);
    const auto metadata = nlohmann::json::parse(
        qv_support::testing::read_file(dir / files::kMetadata), nullptr, false);
    EXPECT_EQ(metadata.value("duration_ms", std::uint64_t{0}), probed->duration_ms);
    bool listed = false;
    for (const auto& row : invoke(app_, "list_sessions").value()) {
      if (row["id"] != id) continue;
      listed = true;
      EXPECT_EQ(row["state"], "Submitted");
      EXPECT_EQ(row["duration_ms"].get<std::uint64_t>(), probed->duration_ms);
    }
    EXPECT_TRUE(listed);
    EXPECT_EQ(live_processes_naming(dir.string()), 0u);
  }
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
