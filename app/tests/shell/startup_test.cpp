// Start-up and shutdown without a display: finding the helpers, seeding the sign-in state,
// the context thread, the set-up hook on the fake desktop, and the window-destroyed handler
// with a real upload worker and a real recording (the ffmpeg stand-in's test pattern).
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "fake_backend.hpp"
#include "quen_lo_app_lib/run.hpp"
#include "quen_lo_app_lib/setup.hpp"
#include "quen_lo_app_lib/shutdown.hpp"
#include "quen_lo_app_lib/sidecar.hpp"
#include "qv_platform/testing/fake_desktop.hpp"
#include "qv_schema/session_files.hpp"
#include "qv_support/testing/log_capture.hpp"
#include "qv_support/testing/temp_dir.hpp"
#include "qv_upload/worker.hpp"
#include "state_app.hpp"

namespace quen_lo_app_lib {
namespace {

namespace files = qv_schema::session_files;
using namespace std::chrono_literals;
using qv_support::testing::LogCapture;
using qv_support::testing::TempDir;
using testing::NoWindow;
using testing::StateApp;
namespace fs = std::filesystem;

constexpr std::string_view kWorkerLeftText = "upload worker did not wind down within";

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(SidecarTest, FindsTheHelperBesideTheExecutableOrFallsBackToTheBareName) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // created as regular files
    std::vector<std::string> dirs;
    bool link_to_outside = false;  // "ffmpeg" as a link to a regular file elsewhere
    std::string found;             // a name in the directory, or "" for the bare name
  };
  const Case cases[] = {
      {"exact", {"ffmpeg", "ffmpeg-x86_64-unknown-linux-gnu"}, {}, false, "ffmpeg"},
      {"suffix",
       {"ffmpeg-x86_64-unknown-linux-gnu", "ffprobe"},
       {},
       false,
       "ffmpeg-x86_64-unknown-linux-gnu"},
      {"letters", {"ffmpegx", "ffmpeg_static"}, {}, false, ""},
      {"directory", {}, {"ffmpeg"}, false, "ffmpeg"},
      {"link", {}, {}, true, "ffmpeg"},
      {"empty", {}, {}, false, ""},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path dir = temp.path() / "bin";
    fs::create_directories(dir);
    for (const auto& f : c.files) touch(dir / f);
    for (const auto& d : c.dirs) fs::create_directories(dir / d);
    if (c.link_to_outside) {
      touch(temp.path() / "real-ffmpeg");
      fs::create_symlink(temp.path() / "real-ffmpeg", dir / "ffmpeg");
    }
    const auto got = resolve_sidecar_beside(dir / "quen_lo_app", "ffmpeg");
    EXPECT_EQ(got, c.found.empty() ? fs::path("ffmpeg") : dir / c.found) << c.name;
  }
  EXPECT_EQ(resolve_sidecar_beside(std::nullopt, "ffprobe"), fs::path("ffprobe"));
  EXPECT_EQ(resolve_sidecar_beside(fs::path("quen_lo_app"), "ffprobe"), fs::path("ffprobe"));
  EXPECT_EQ(resolve_sidecar_beside(fs::path("/nonexistent/dir/quen_lo_app"), "ffprobe"),
            fs::path("ffprobe"));
  // The build puts the helpers beside its executables, these tests included.
  const auto beside = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(resolve_sidecar("ffmpeg"), beside / "ffmpeg");
  EXPECT_EQ(resolve_sidecar("ffprobe"), beside / "ffprobe");
}

TEST(SeedAuthTest, StoredTokensWinOverTheEnvironmentAndAProfileMeansSignedIn) {
  TempDir temp;
  const auto db = temp.path() / "quen-lo.db";
  auto store = qv_store::Store::open(db);
  ASSERT_TRUE(store.has_value());
  const qv_auth::TokenSet stored{"stored-access", std::string("refresh"), 3600, 1700000000};
  using Token = std::optional<std::string>;

  auto seeded = seed_auth(stored, *store, Token("env-token"));
  EXPECT_TRUE(std::holds_alternative<SignedOut>(seeded.cache));
  EXPECT_EQ(seeded.token, Token("stored-access"));

  const qv_schema::user::UserProfile profile{"u1", "a@example.com", std::nullopt};
  ASSERT_TRUE(store->set_user_profile(profile).has_value());
  seeded = seed_auth(stored, *store, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SignedIn>(seeded.cache));
  EXPECT_EQ(std::get<SignedIn>(seeded.cache).profile.id, "u1");
  EXPECT_EQ(seeded.token, Token("stored-access"));

  // Without stored tokens the profile is not read and the variable is taken exactly as set.
  for (const Token& env : {Token(), Token(""), Token("  raw token \n")}) {
    seeded = seed_auth(std::nullopt, *store, env);
    EXPECT_TRUE(std::holds_alternative<SignedOut>(seeded.cache));
    EXPECT_EQ(seeded.token, env);
  }

  // A profile that cannot be read counts as none, silently.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE user_profile", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  ASSERT_FALSE(store->user_profile().has_value());
  seeded = seed_auth(stored, *store, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<SignedOut>(seeded.cache));
  EXPECT_EQ(seeded.token, Token("stored-access"));
}

TEST(DurationTextTest, WritesDurationsAsTheLogsDo) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::string_view text;
  };
  const Case cases[] = {
      {5s, "5s"},        {1500ms, "1.5s"},
      {300ms, "300ms"},  {1ms, "1ms"},
      {2500us, "2.5ms"}, {10us, "10\u00b5s"},
      {7ns, "7ns"},      {0ns, "0ns"},
      {61s, "61s"},      {1000000001ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.duration), c.text);
}

TEST(CreateContextTest, BuildsOnAnEightMebibyteStackAndReportsWhyItCouldNot) {
  std::size_t stack = 0;
  auto context = run::create_context([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    qv_shell::Context built;
    built.config.version = "0.1.1-beta.8";
    return built;
  });
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->config.version, "0.1.1-beta.8");
  EXPECT_GE(stack, run::kContextStackBytes);

  auto thrown = run::create_context(
      []() -> qv_shell::Context { throw std::logic_error("window pattern does not compile"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, run::ContextFailure::Kind::kBuild);
  EXPECT_EQ(thrown.error().text, "window pattern does not compile");

  auto no_thread = run::create_context([] { return qv_shell::Context{}; }, std::size_t{1} << 62);
  ASSERT_FALSE(no_thread.has_value());
  EXPECT_EQ(no_thread.error().kind, run::ContextFailure::Kind::kThread);
  EXPECT_FALSE(no_thread.error().text.empty());
}

// The helpers run by the recorder, as child processes of this test.
std::vector<pid_t> children_named(std::string_view name) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && comm == name && state != 'Z') found.push_back(pid);
  }
  closedir(proc);
  return found;
}

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    // The keychain is not reachable here; fail fast instead of looking for a bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    desktop->set_main_display({1512, 982, 3024});
  }

  SetupEnvironment env(std::optional<qv_auth::TokenSet> tokens = std::nullopt) {
    return SetupEnvironment{desktop, [tokens] { return tokens; },
                            std::string(" http://127.0.0.1:9/ "), std::string("http://127.0.0.1:9"),
                            std::nullopt};
  }

  TempDir temp;
  fs::path data = temp.path() / "com.olvarn.quenlo";
  std::shared_ptr<qv_platform::testing::FakeDesktop> desktop =
      std::make_shared<qv_platform::testing::FakeDesktop>();
  NoWindow window;
};

TEST_F(SetupTest, RegistersTheStateWithItsStoreRecorderWorkerAndSeededToken) {
  StateApp app(data);
  LogCapture log;
  ASSERT_TRUE(setup_with(app, env(qv_auth::TokenSet{"stored-access", std::nullopt, 0, 0})));
  auto state = app.state<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->db_path, data / "quen-lo.db");
  EXPECT_TRUE(fs::is_regular_file(state->db_path));
  EXPECT_EQ(state->sessions_dir, data / "sessions");
  EXPECT_FALSE(fs::exists(state->sessions_dir));
  EXPECT_EQ(state->main_display.width, 1512u);
  EXPECT_EQ(state->main_display.height, 982u);
  EXPECT_EQ(state->main_display.scale, 2u);
  EXPECT_TRUE(std::holds_alternative<SignedOut>(**state->auth_cache.lock()));
  EXPECT_EQ(**state->access_token_cell->lock(), std::optional<std::string>("stored-access"));
  {
    auto recorder = state->recorder.lock();
    ASSERT_TRUE(recorder && (*recorder)->has_value());
    EXPECT_EQ((**recorder)->state(), qv_session::SessionState::Idle);
  }
  EXPECT_TRUE((**state->upload_worker.lock()).has_value());
  EXPECT_FALSE(state->shutdown.current());

  // Events other than the destruction change nothing.
  for (auto kind : {qv_shell::WindowEventKind::kCloseRequested, qv_shell::WindowEventKind::kResized,
                    qv_shell::WindowEventKind::kFocused}) {
    on_window_event(app, window, qv_shell::WindowEvent{kind});
  }
  EXPECT_FALSE(state->shutdown.current());

  // An idle worker ends at once; a second destruction finds nothing to wait for.
  for (int round = 0; round < 2; ++round) {
    const auto start = std::chrono::steady_clock::now();
    on_window_event(app, window, qv_shell::WindowEvent{qv_shell::WindowEventKind::kDestroyed});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << round;
    EXPECT_TRUE(state->shutdown.current());
    EXPECT_FALSE((**state->upload_worker.lock()).has_value());
  }
  EXPECT_TRUE(log.lines_with(kWorkerLeftText).empty());
  EXPECT_TRUE(log.lines_with("failed to spawn").empty());
}

TEST_F(SetupTest, ASessionsFolderOfAnEarlierVersionIsMadePrivateAtStart) {
  const fs::path session = data / "sessions" / "0b7c5a3e-2f1d-4c6b-9a8e-5d4c3b2a1f0e";
  fs::create_directories(session);
  std::ofstream(session / "events.jsonl") << "{}\n";
  for (const auto& [path, mode] : {std::pair{data / "sessions", 0755}, std::pair{session, 0755},
                                   std::pair{session / "events.jsonl", 0644}}) {
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
  }
  StateApp app(data);
  ASSERT_TRUE(setup_with(app, env()));
  for (const auto& [path, mode] : {std::pair{data / "sessions", 0700u}, std::pair{session, 0700u},
                                   std::pair{session / "events.jsonl", 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  on_window_event(app, window, qv_shell::WindowEvent{qv_shell::WindowEventKind::kDestroyed});
}

TEST_F(SetupTest, TheFirstThreeStepsEndStartUpWithTheirError) {
  {
    StateApp app(std::unexpected(std::string("unknown path: no home directory")));
    auto result = setup_with(app, env());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "unknown path: no home directory");
  }
  {
    touch(temp.path() / "a-file");
    StateApp app(temp.path() / "a-file" / "com.olvarn.quenlo");
    auto result = setup_with(app, env());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("a-file"), std::string::npos) << result.error();
    EXPECT_EQ(app.state<AppState>(), nullptr);
  }
  {
    fs::create_directories(data / "quen-lo.db");
    StateApp app(data);
    auto result = setup_with(app, env());
    ASSERT_FALSE(result.has_value());
    // The reason names the database and keeps the store's own text.
    EXPECT_TRUE(result.error().starts_with("The database " + (data / "quen-lo.db").string()))
        << result.error();
    EXPECT_NE(result.error().find("sqlite error: "), std::string::npos) << result.error();
    EXPECT_EQ(app.state<AppState>(), nullptr);
  }
}

TEST_F(SetupTest, WithoutTheStateOrWithAPoisonedWorkerLockTheHandlerDoesNotWait) {
  StateApp bare(data);
  on_window_event(bare, window, qv_shell::WindowEvent{qv_shell::WindowEventKind::kDestroyed});

  StateApp app(data);
  ASSERT_TRUE(setup_with(app, env()));
  auto state = app.state<AppState>();
  try {
    auto guard = state->upload_worker.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state->upload_worker.is_poisoned());
  LogCapture log;
  on_window_event(app, window, qv_shell::WindowEvent{qv_shell::WindowEventKind::kDestroyed});
  EXPECT_TRUE(state->shutdown.current());
  EXPECT_TRUE(log.lines_with(kWorkerLeftText).empty());
}

TEST_F(SetupTest, ARecordingStillRunningIsStoppedWithinTheBoundAndNoFfmpegOutlivesIt) {
  ASSERT_EQ(setenv("QV_FFMPEG_TEST_SOURCE", "testsrc2=size=640x360", 1), 0);
  StateApp app(data);
  ASSERT_TRUE(setup_with(app, env()));
  auto state = app.state<AppState>();
  std::string session;
  {
    auto recorder = state->recorder.lock();
    ASSERT_TRUE(recorder);
    qv_session::SessionConfig config;
    config.name = "shutdown while recording";
    config.screen = state->main_display;
    config.video = qv_schema::metadata::VideoInfo::for_target(state->main_display, kRecordingMode,
                                                              kRecordingFps);
    config.os = qv_schema::metadata::Os::Linux;
    auto started = (**recorder)->start(config);
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    session = started->to_string();
  }
  ASSERT_EQ(children_named("ffmpeg").size(), 1u);
  // ffmpeg has encoded frames once its first progress report reached the sync log; a busy
  // machine can take a while to get there.
  const auto sync_log = state->sessions_dir / session / files::kVideoSync;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;;) {
    std::error_code ec;
    if (fs::file_size(sync_log, ec) > 0 && !ec) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no progress report from ffmpeg";
    std::this_thread::sleep_for(20ms);
  }

  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  on_window_event(app, window, qv_shell::WindowEvent{qv_shell::WindowEventKind::kDestroyed});
  EXPECT_LE(std::chrono::steady_clock::now() - start, kRecordingStopTimeLimit + 500ms);
  unsetenv("QV_FFMPEG_TEST_SOURCE");

  EXPECT_TRUE(children_named("ffmpeg").empty());
  EXPECT_EQ(log.lines_with("recording stopped on shutdown session=" + session).size(), 1u)
      << log.text();
  {
    auto recorder = state->recorder.lock();
    EXPECT_EQ((**recorder)->state(), qv_session::SessionState::Stopped);
  }
  auto second = qv_store::Store::open(state->db_path);
  ASSERT_TRUE(second.has_value());
  auto sessions = second->list_sessions();
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].id, session);
  EXPECT_EQ((*sessions)[0].state, "Stopped");
  EXPECT_GT(fs::file_size(state->sessions_dir / session / files::kVideo), 0u);
}

TEST(JoinWithTimeoutTest, AWorkerInTheMiddleOfAPartIsLeftBehindWithTheWarning) {
  TempDir dir;
  qv_upload::testing::FakeBackend fake;
  fake.push_fault(qv_upload::testing::Endpoint::kPartPut, qv_upload::testing::Fault::hold());
  const auto db = dir.path() / "quen-lo.db";
  const auto session_dir = dir.path() / "sessions" / "s1";
  fs::create_directories(session_dir);
  std::ofstream(session_dir / files::kEvents) << "{\"t_ms\":1}\n";
  {
    auto store = qv_store::Store::open(db);
    ASSERT_TRUE(store.has_value());
    qv_store::SessionRecord record;
    record.id = "s1";
    record.state = "Submitted";
    ASSERT_TRUE(store->upsert_session(record).has_value());
    const auto records = upload::uploads_for_session(session_dir, "s1", "u1");
    ASSERT_TRUE(upload::enqueue_session_uploads(*store, records, qv_upload::worker::now_ms()));
  }
  auto [sender, receiver] = qv_support::make_watch(false);
  auto handle = upload::spawn_worker(
      db, fake.base_url(), make_token_provider(make_access_token_cell("test-token")), receiver);
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(fake.wait_for_held(10s));

  LogCapture log;
  sender.send(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(join_with_timeout(std::move(*handle), 300ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(log.lines_with("warning quen_lo_app_lib: upload worker did not wind down within 300ms "
                           "on shutdown; leaving it to be reaped (its in-flight part resumes "
                           "next launch)")
                .size(),
            1u)
      << log.text();
  fake.release_held();  // the worker then sees the signal and ends behind the joiner
}

}  // namespace
}  // namespace quen_lo_app_lib
