// The application as it runs (its shell configuration, manifest context, embedded interface
// and set-up hook) on a real display, with a screen recording running when the window is
// closed: the recording is stopped and the run ends within the shutdown bound, and no ffmpeg
// is left capturing the screen.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "quen_lo_app_assets/embedded_assets.hpp"
#include "quen_lo_app_lib/manifest.hpp"
#include "quen_lo_app_lib/run.hpp"
#include "quen_lo_app_lib/setup.hpp"
#include "quen_lo_app_lib/shutdown.hpp"
#include "qv_schema/session_files.hpp"
#include "qv_support/testing/log_capture.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace quen_lo_app_lib {
namespace {

namespace files = qv_schema::session_files;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Live (not reaped-zombie) child processes of this test named `name`.
std::size_t children_named(std::string_view name) {
  std::size_t found = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && state != 'Z' && line.substr(open + 1, close - open - 1) == name) {
      ++found;
    }
  }
  closedir(proc);
  return found;
}

TEST(AppDisplayTest, ClosingTheWindowWhileRecordingStopsItAndEndsWithinTheBound) {
  qv_support::testing::TempDir data;
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  setenv("QV_BACKEND_URL", "http://127.0.0.1:9", 1);
  setenv("QV_OLVARN_ISSUER", "http://127.0.0.1:9", 1);

  auto context =
      run::create_context([] { return run::inner(quen_lo_app_assets::embedded_assets()); });
  ASSERT_TRUE(context.has_value());

  std::string session;
  std::size_t ffmpeg_while_recording = 0;
  std::optional<Clock::time_point> closed_at;
  auto shell = run::application_shell();
  shell.setup([&](qv_shell::App& app) -> std::expected<void, std::string> {
    if (auto ready = setup(app); !ready) return ready;
    auto state = app.state<AppState>();
    {
      auto recorder = state->recorder.lock();
      qv_session::SessionConfig config;
      config.name = "closing while recording";
      config.screen = state->main_display;
      config.video = qv_schema::metadata::VideoInfo::for_target(state->main_display, kRecordingMode,
                                                                kRecordingFps);
      config.os = qv_schema::metadata::Os::Linux;
      auto started = (**recorder)->start(config);
      if (!started) return std::unexpected(started.error().to_string());
      session = started->to_string();
    }
    app.spawn([&app, &ffmpeg_while_recording, &closed_at] {
      std::this_thread::sleep_for(3s);  // the interface loads and draws; the screen is recorded
      ffmpeg_while_recording = children_named("ffmpeg");
      const std::string shot = std::string(QV_ARTEFACT_DIR) + "/app-window-recording.png";
      EXPECT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0);
      app.run_on_main([&app, &closed_at] {
        closed_at = Clock::now();
        EXPECT_TRUE(app.window("main")->close().has_value());
      });
    });
    return {};
  });

  qv_support::testing::LogCapture log;
  auto ran = std::move(shell).run(std::move(*context));
  const auto ended_at = Clock::now();
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_TRUE(closed_at.has_value());
  EXPECT_LE(ended_at - *closed_at, kRecordingStopTimeLimit + 500ms);

  EXPECT_EQ(ffmpeg_while_recording, 1u);
  EXPECT_EQ(children_named("ffmpeg"), 0u);
  EXPECT_EQ(log.lines_with("recording stopped on shutdown session=" + session).size(), 1u)
      << log.text();
  EXPECT_TRUE(log.lines_with("did not wind down").empty()) << log.text();
  auto store = qv_store::Store::open(data.path() / "com.olvarn.quenlo" / "quen-lo.db");
  ASSERT_TRUE(store.has_value());
  auto sessions = store->list_sessions();
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].state, "Stopped");
  EXPECT_GT(std::filesystem::file_size(data.path() / "com.olvarn.quenlo" / "sessions" / session /
                                       files::kVideo),
            0u);
}

}  // namespace
}  // namespace quen_lo_app_lib
