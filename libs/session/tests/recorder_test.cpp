// The recorder's state machine over scripted sources, a real store file and real session
// directories: the order of steps in start and stop, every refused transition, the
// free-space boundary, clean-up when a step of start fails, the metadata before and after
// stop, store failures and destruction mid-recording.
#include "qv_session/recorder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "fakes.hpp"
#include "qv_schema/json.hpp"
#include "qv_schema/session_files.hpp"
#include "qv_session/settle.hpp"
#include "qv_store/connection.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace qv_session {
namespace {

namespace files = qv_schema::session_files;
using namespace std::chrono_literals;
using qv_capture::CaptureError;
using qv_schema::metadata::Os;
using qv_schema::metadata::ResolutionMode;
using qv_support::testing::read_file;
using qv_support::testing::TempDir;
using testing::dir_entries;
using testing::eventually;
using testing::key_down;
using testing::read_lines;
using testing::Script;
using Strings = std::vector<std::string>;

constexpr std::uint64_t kPlenty = 50'000'000'000;

SessionConfig checkout_config() {
  SessionConfig c;
  c.name = "Checkout flow";
  c.video = {1920, 1200, 30, ResolutionMode::P1080};
  c.screen = {1440, 900, 2};
  c.with_audio = true;
  c.with_a11y = true;
  c.with_html = true;
  c.os = Os::Macos;
  return c;
}

class SessionRecorder : public ::testing::Test {
 public:
  void SetUp() override { make_recorder(); }

  void make_recorder(Timings timings = Timings{100ms, 100ms, 100ms, 10ms}) {
    auto store = qv_store::Store::open(db_);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    recorder_.emplace(Recorder(root_, std::move(*store),
                               std::make_unique<testing::FakeVideo>(script_),
                               std::make_unique<testing::FakeInput>(script_))
                          .with_a11y(std::make_unique<testing::FakeA11y>(script_))
                          .with_html(std::make_unique<testing::FakeHtml>(script_))
                          .with_audio(std::make_unique<testing::FakeAudio>(script_))
                          .with_timings(timings)
                          .with_free_space_probe([this](const std::filesystem::path& p) {
                            // Also called from the flush timer's thread.
                            std::lock_guard lock(free_mutex_);
                            probed_ = p;
                            return free_;
                          }));
  }

  Recorder& rec() { return *recorder_; }

  std::filesystem::path session_dir() const { return recorder_->active()->dir; }

  // The sessions table as the store lists it.
  std::vector<qv_store::SessionRecord> rows() const {
    auto store = qv_store::Store::open(db_);
    EXPECT_TRUE(store.has_value());
    auto listed = store->list_sessions();
    EXPECT_TRUE(listed.has_value());
    return listed.value_or(std::vector<qv_store::SessionRecord>{});
  }

  // Another connection renames the sessions table away (and back), so the recorder's
  // writes fail the way a broken database would make them fail.
  void break_store(bool broken) {
    auto conn = qv_store::sqlite::Connection::open(db_, 0x00000002 /* SQLITE_OPEN_READWRITE */);
    ASSERT_TRUE(conn.has_value());
    auto done = conn->exec(broken ? "ALTER TABLE sessions RENAME TO sessions_away"
                                  : "ALTER TABLE sessions RENAME TO sessions");
    if (broken) {
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
    } else {
      auto back = conn->exec("ALTER TABLE sessions_away RENAME TO sessions");
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
    }
  }

  std::string start_ok() {
    auto started = rec().start(checkout_config());
    EXPECT_TRUE(started.has_value()) << started.error().to_string();
    return started ? started->to_string() : std::string();
  }

  TempDir tmp_;
  std::filesystem::path root_ = tmp_.path() / "app data" / "sessions";
  std::filesystem::path db_ = tmp_.path() / "quen-lo.db";
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  void set_free(std::optional<std::uint64_t> free) {
    std::lock_guard lock(free_mutex_);
    free_ = free;
  }
  std::filesystem::path probed() {
    std::lock_guard lock(free_mutex_);
    return probed_;
  }

  std::mutex free_mutex_;
  std::optional<std::uint64_t> free_ = kPlenty;
  std::filesystem::path probed_;
  std::optional<Recorder> recorder_;
};

TEST(SessionErrorText, EveryVariantHasItsDisplayText) {
  struct Case {
    SessionError error;
    std::string text;
  };
  const Case cases[] = {
      {SessionError::InvalidState(kStartRequiresIdle),
       "invalid state transition: start requires Idle state"},
      {SessionError::InvalidState(kNoActiveSession), "invalid state transition: no active session"},
      {SessionError::Capture(CaptureError::PermissionDenied("Screen Recording")),
       "permission not granted: Screen Recording"},
      {SessionError::Capture(CaptureError::Other("encoder failed")), "encoder failed"},
      {SessionError::Store(qv_store::StoreError::corrupt("unknown os \"beos\"")),
       "corrupt data: unknown os \"beos\""},
      {SessionError::Io(ENOSPC), "io error: No space left on device (os error 28)"},
      {SessionError::Serialization("Broken pipe (os error 32)"),
       "serialization error: Broken pipe (os error 32)"},
      {SessionError::InsufficientDisk(2147483647, kRequiredFreeBytes),
       "insufficient disk space: 2147483647 bytes free on the sessions volume, need at least "
       "2147483648 (free up space and try again)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(SessionStateNames, AreTheStoredTexts) {
  const std::pair<SessionState, const char*> names[] = {
      {SessionState::Idle, "Idle"},           {SessionState::Recording, "Recording"},
      {SessionState::Stopped, "Stopped"},     {SessionState::Reviewing, "Reviewing"},
      {SessionState::Submitted, "Submitted"}, {SessionState::Discarded, "Discarded"}};
  for (const auto& [state, name] : names) EXPECT_STREQ(to_string(state), name);
}

TEST_F(SessionRecorder, NewRecorderIsIdleAndCreatesNothing) {
  EXPECT_EQ(rec().state(), SessionState::Idle);
  EXPECT_EQ(rec().active(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(root_));
  EXPECT_TRUE(script_->log().empty());
}

TEST_F(SessionRecorder, StartCreatesTheSessionAndStartsSourcesInOrder) {
  const std::string id = start_ok();
  ASSERT_EQ(rec().state(), SessionState::Recording);
  ASSERT_NE(rec().active(), nullptr);
  EXPECT_EQ(rec().active()->session_id.to_string(), id);
  EXPECT_EQ(session_dir(), root_ / id);
  EXPECT_EQ(probed(), root_);
  ASSERT_TRUE(qv_schema::Uuid::parse(id).has_value());
  EXPECT_EQ(id[14], '4');  // version 4

  auto log = script_->log();  // snapshots are taken on the poll threads, at their own pace
  std::erase_if(log, [](const std::string& c) { return c.ends_with(".snapshot"); });
  EXPECT_EQ(log, (Strings{"video.start", "input.start", "a11y.set_clock", "html.set_clock",
                          "audio.start"}));
  EXPECT_EQ(dir_entries(root_ / id), (Strings{"a11y.jsonl", "audio.flac", "events.jsonl",
                                              "html.jsonl", "metadata.json", "video.mp4"}));

  const auto listed = rows();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_EQ(listed[0].task_instruction, "Checkout flow");
  EXPECT_EQ(listed[0].target_app, std::nullopt);
  EXPECT_EQ(listed[0].os, Os::Macos);
  EXPECT_EQ(listed[0].state, "Recording");
  EXPECT_EQ(listed[0].duration_ms, 0);
  EXPECT_FALSE(listed[0].uploaded);
  const auto now = static_cast<std::int64_t>(now_ms());
  EXPECT_LE(listed[0].created_at_ms, now);
  EXPECT_GT(listed[0].created_at_ms, now - 60'000);
}

TEST_F(SessionRecorder, ProvisionalMetadataReportsTheRequestedCaptures) {
  const std::string id = start_ok();
  EXPECT_EQ(read_file(root_ / id / files::kMetadata),
            "{\n"
            "  \"session_id\": \"" +
                id +
                "\",\n"
                "  \"schema_version\": 1,\n"
                "  \"name\": \"Checkout flow\",\n"
                "  \"os\": \"macos\",\n"
                "  \"screen\": {\n"
                "    \"width\": 1440,\n"
                "    \"height\": 900,\n"
                "    \"scale\": 2\n"
                "  },\n"
                "  \"video\": {\n"
                "    \"width\": 1920,\n"
                "    \"height\": 1200,\n"
                "    \"fps\": 30,\n"
                "    \"resolution_mode\": \"1080p\"\n"
                "  },\n"
                "  \"duration_ms\": 0,\n"
                "  \"video_start_offset_ms\": 0,\n"
                "  \"has_audio\": true,\n"
                "  \"has_a11y\": true,\n"
                "  \"has_html\": true,\n"
                "  \"dropped_events\": 0\n"
                "}");
}

TEST_F(SessionRecorder, RefusedTransitionsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(SessionRecorder&)> arrange;  // brings the recorder to the state
    std::function<std::expected<void, SessionError>(Recorder&)> act;
    std::string text;
    SessionState state;
  };
  auto idle = [](SessionRecorder&) {};
  auto recording = [](SessionRecorder& f) { f.start_ok(); };
  auto start = [](Recorder& r) -> std::expected<void, SessionError> {
    auto s = r.start(checkout_config());
    if (!s) return std::unexpected(s.error());
    return {};
  };
  const Case cases[] = {
      {"start while Recording", recording, start,
       "invalid state transition: start requires Idle state", SessionState::Recording},
      {"stop while Idle", idle, [](Recorder& r) { return r.stop(); },
       "invalid state transition: stop requires Recording state", SessionState::Idle},
      {"submit while Idle", idle, [](Recorder& r) { return r.submit(); },
       "invalid state transition: submit requires Stopped/Reviewing", SessionState::Idle},
      {"discard while Idle", idle, [](Recorder& r) { return r.discard(); },
       "invalid state transition: discard requires Stopped/Reviewing", SessionState::Idle},
      {"submit while Recording", recording, [](Recorder& r) { return r.submit(); },
       "invalid state transition: submit requires Stopped/Reviewing", SessionState::Recording},
      {"discard while Recording", recording, [](Recorder& r) { return r.discard(); },
       "invalid state transition: discard requires Stopped/Reviewing", SessionState::Recording},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.reset();
    make_recorder();
    c.arrange(*this);
    const auto before_rows = rows();
    const std::optional<std::string> before_id =
        rec().active() ? std::optional(rec().active()->session_id.to_string()) : std::nullopt;
    const std::size_t before_dirs = std::filesystem::exists(root_) ? dir_entries(root_).size() : 0;
    script_->clear_log();

    auto result = c.act(rec());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), SessionError::Kind::kInvalidState);
    EXPECT_EQ(result.error().to_string(), c.text);
    EXPECT_EQ(rec().state(), c.state);
    EXPECT_EQ(rec().active() ? std::optional(rec().active()->session_id.to_string()) : std::nullopt,
              before_id);
    EXPECT_EQ(rows(), before_rows);
    EXPECT_EQ(std::filesystem::exists(root_) ? dir_entries(root_).size() : 0, before_dirs);
    auto log = script_->log();  // a running session's poll threads go on taking snapshots
    std::erase_if(log, [](const std::string& call) { return call.ends_with(".snapshot"); });
    EXPECT_TRUE(log.empty()) << log.front();
  }
}

TEST_F(SessionRecorder, FreeSpaceGuardStopsBelowTwoGibibytes) {
  struct Case {
    std::optional<std::uint64_t> free;
    bool starts;
  };
  for (const Case c : {Case{2147483647, false}, Case{0, false}, Case{2147483648, true},
                       Case{std::nullopt, true}}) {
    SCOPED_TRACE(c.free ? std::to_string(*c.free) : "unmeasurable");
    recorder_.reset();
    std::filesystem::remove_all(root_);
    script_->clear_log();
    make_recorder();
    set_free(c.free);
    auto started = rec().start(checkout_config());
    EXPECT_EQ(started.has_value(), c.starts);
    if (c.starts) {
      EXPECT_EQ(rec().state(), SessionState::Recording);
      continue;
    }
    EXPECT_EQ(started.error().to_string(),
              "insufficient disk space: " + std::to_string(*c.free) +
                  " bytes free on the sessions volume, need at least 2147483648 (free up "
                  "space and try again)");
    EXPECT_EQ(rec().state(), SessionState::Idle);
    EXPECT_TRUE(std::filesystem::is_directory(root_));  // root is made before the check
    EXPECT_TRUE(dir_entries(root_).empty());
    EXPECT_TRUE(script_->log().empty());
  }
}

TEST_F(SessionRecorder, SessionsDirectoryThatCannotBeCreatedFailsBeforeAnythingStarts) {
  std::filesystem::create_directories(root_.parent_path());
  std::ofstream(root_) << "a file where the sessions directory belongs";
  auto started = rec().start(checkout_config());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), SessionError::Kind::kIo);
  EXPECT_EQ(started.error().to_string().rfind("io error: ", 0), 0u) << started.error().to_string();
  EXPECT_EQ(rec().state(), SessionState::Idle);
  EXPECT_TRUE(script_->log().empty());
  EXPECT_TRUE(probed().empty());  // the free space is asked only once root exists
}

TEST_F(SessionRecorder, FailedVideoStartLeavesAnEmptyEventFileAndNothingRunning) {
  script_->video_start_error = CaptureError::PermissionDenied("Screen Recording");
  auto started = rec().start(checkout_config());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().to_string(), "permission not granted: Screen Recording");
  EXPECT_EQ(rec().state(), SessionState::Idle);
  EXPECT_EQ(rec().active(), nullptr);
  EXPECT_EQ(script_->log(), Strings{"video.start"});
  EXPECT_TRUE(rows().empty());
  const auto dirs = dir_entries(root_);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dir_entries(root_ / dirs[0]), Strings{"events.jsonl"});
  EXPECT_EQ(std::filesystem::file_size(root_ / dirs[0] / files::kEvents), 0u);
}

TEST_F(SessionRecorder, FailedInputStartStopsTheVideoAndRemovesTheDirectory) {
  script_->input_start_error = CaptureError::PermissionDenied("Accessibility / Input Monitoring");
  auto started = rec().start(checkout_config());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().to_string(),
            "permission not granted: Accessibility / Input Monitoring");
  EXPECT_EQ(script_->log(), (Strings{"video.start", "input.start", "video.stop"}));
  EXPECT_EQ(rec().state(), SessionState::Idle);
  EXPECT_TRUE(dir_entries(root_).empty());
  EXPECT_TRUE(rows().empty());

  // Nothing is left half-started: the next start goes through.
  script_->input_start_error.reset();
  start_ok();
}

TEST_F(SessionRecorder, FailedMetadataWriteStopsEverythingAndLeavesNoDirectory) {
  // The video source occupies the staging name with a directory, so metadata.json cannot
  // be written.
  script_->on_video_start = [](const std::filesystem::path& video) {
    std::filesystem::create_directory(
        metadata_staging_path(video.parent_path() / files::kMetadata));
  };
  auto started = rec().start(checkout_config());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), SessionError::Kind::kIo);
  EXPECT_EQ(started.error().to_string(), "io error: Is a directory (os error 21)");
  EXPECT_EQ(rec().state(), SessionState::Idle);
  EXPECT_TRUE(dir_entries(root_).empty());
  EXPECT_TRUE(rows().empty());
  const auto log = script_->log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "audio.stop"), 1);
  const Strings tail(log.end() - 3, log.end());
  EXPECT_EQ(tail, (Strings{"audio.stop", "video.stop", "input.stop"}));

  // The poll threads handed their sources back: the next start lends them out again.
  script_->on_video_start = nullptr;
  script_->clear_log();
  start_ok();
  EXPECT_EQ(script_->count("a11y.set_clock"), 1u);
  EXPECT_EQ(script_->count("html.set_clock"), 1u);
}

TEST_F(SessionRecorder, StopEndsSourcesInReverseOrderAndWritesTheMeasuredMetadata) {
  script_->video_stats = {4200, 120, 1918, 1078};
  script_->a11y_snapshot = [] {
    return qv_capture::SnapshotResult(
        nlohmann::json{{"t_ms", 5}, {"nodes", nlohmann::json::array()}});
  };
  const std::string id = start_ok();
  ASSERT_TRUE(script_->emit(key_down(12, "0")));
  ASSERT_TRUE(script_->emit(key_down(13, "1")));
  // The poll thread may not have run yet; a snapshot it has begun is written before it
  // sees the stop.
  (void)eventually([&] { return script_->count("a11y.snapshot") != 0; }, 10s);
  script_->clear_log();

  ASSERT_TRUE(rec().stop().has_value());
  EXPECT_EQ(rec().state(), SessionState::Stopped);
  ASSERT_NE(rec().active(), nullptr);
  EXPECT_EQ(rec().active()->duration_ms, 4200u);

  auto log = script_->log();
  std::erase_if(log, [](const std::string& c) { return c.ends_with(".snapshot"); });
  EXPECT_EQ(log, (Strings{"audio.stop", "input.stop", "video.stop"}));

  // The events reach the file at stop, well short of 50 lines and of a timer flush.
  const auto dir = root_ / id;
  EXPECT_EQ(read_lines(dir / files::kEvents),
            (Strings{R"({"t_ms":12,"type":"key_down","key":"0"})",
                     R"({"t_ms":13,"type":"key_down","key":"1"})"}));
  EXPECT_EQ(read_lines(dir / files::kA11y).at(0), R"({"nodes":[],"t_ms":5})");
  EXPECT_EQ(std::filesystem::file_size(dir / files::kHtml), 0u);

  const std::string metadata = read_file(dir / files::kMetadata);
  EXPECT_NE(metadata.find("\"width\": 1918,\n    \"height\": 1078,\n    \"fps\": 30,\n"
                          "    \"resolution_mode\": \"1080p\""),
            std::string::npos)
      << metadata;
  EXPECT_NE(metadata.find("\"duration_ms\": 4200,\n  \"video_start_offset_ms\": 120,\n"
                          "  \"has_audio\": true,\n  \"has_a11y\": true,\n"
                          "  \"has_html\": false,\n  \"dropped_events\": 0\n}"),
            std::string::npos)
      << metadata;
  EXPECT_FALSE(std::filesystem::exists(metadata_staging_path(dir / files::kMetadata)));

  const auto listed = rows();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, "Stopped");
  EXPECT_EQ(listed[0].duration_ms, 4200);
}

TEST_F(SessionRecorder, FinalMetadataKeepsWhatCannotBeMeasured) {
  // A video of unknown width keeps the configured size; empty snapshot files and a silent
  // audio recording report no capture; requested-but-absent captures stay false.
  struct Case {
    const char* name;
    qv_capture::VideoStats video;
    qv_capture::AudioStats audio;
    std::string expect_video;
    std::string expect_flags;
  };
  const Case cases[] = {
      {"width 0",
       {900, 0, 0, 1078},
       {0, 0, 48000, 1},
       "\"width\": 1920,\n    \"height\": 1200,",
       "\"has_audio\": false,\n  \"has_a11y\": false,\n  \"has_html\": false,"},
      {"height 0",
       {900, 0, 1918, 0},
       {1, 0, 48000, 1},
       "\"width\": 1920,\n    \"height\": 1200,",
       "\"has_audio\": true,\n  \"has_a11y\": false,\n  \"has_html\": false,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.reset();
    make_recorder();
    script_->video_stats = c.video;
    script_->audio_stats = c.audio;
    const std::string id = start_ok();
    ASSERT_TRUE(rec().stop().has_value());
    const std::string metadata = read_file(root_ / id / files::kMetadata);
    EXPECT_NE(metadata.find(c.expect_video), std::string::npos) << metadata;
    EXPECT_NE(metadata.find(c.expect_flags), std::string::npos) << metadata;
  }
}

TEST_F(SessionRecorder, OptionalCapturesThatDoNotStartDoNotFailTheStart) {
  script_->audio_start_error = CaptureError::PermissionDenied("Microphone");
  auto config = checkout_config();
  config.with_html = false;
  auto started = rec().start(config);
  ASSERT_TRUE(started.has_value());
  const auto dir = root_ / started->to_string();
  EXPECT_FALSE(std::filesystem::exists(dir / files::kHtml));
  EXPECT_EQ(script_->count("html.set_clock"), 0u);
  script_->clear_log();
  ASSERT_TRUE(rec().stop().has_value());
  EXPECT_EQ(script_->count("audio.stop"), 0u);  // never started, never stopped
  const std::string metadata = read_file(dir / files::kMetadata);
  EXPECT_NE(metadata.find("\"has_audio\": false,"), std::string::npos);
  EXPECT_NE(metadata.find("\"has_html\": false,"), std::string::npos);
}

TEST_F(SessionRecorder, FailedVideoStopStillEndsTheSessionAndReportsTheError) {
  script_->video_stop_error = CaptureError::Unavailable("ffmpeg exited early");
  const std::string id = start_ok();
  auto stopped = rec().stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().to_string(), "capture source unavailable: ffmpeg exited early");
  EXPECT_EQ(rec().state(), SessionState::Stopped);
  EXPECT_EQ(rows().at(0).state, "Stopped");
  const std::string metadata = read_file(root_ / id / files::kMetadata);
  EXPECT_NE(metadata.find("\"width\": 1920,\n    \"height\": 1200,"), std::string::npos);
  EXPECT_NE(metadata.find("\"duration_ms\": 0,\n  \"video_start_offset_ms\": 0,\n"
                          "  \"has_audio\": true,"),
            std::string::npos)
      << metadata;

  ASSERT_TRUE(rec().submit().has_value());
  EXPECT_EQ(rec().state(), SessionState::Idle);
}

TEST_F(SessionRecorder, SubmitAndDiscardRecordTheFinalStateAndReturnToIdle) {
  for (const bool submit : {true, false}) {
    SCOPED_TRACE(submit ? "submit" : "discard");
    const std::string id = start_ok();
    ASSERT_TRUE(rec().stop().has_value());
    ASSERT_TRUE((submit ? rec().submit() : rec().discard()).has_value());
    EXPECT_EQ(rec().state(), SessionState::Idle);
    EXPECT_EQ(rec().active(), nullptr);
    const auto listed = rows();
    auto row = std::find_if(listed.begin(), listed.end(), [&](auto& r) { return r.id == id; });
    ASSERT_NE(row, listed.end());
    EXPECT_EQ(row->state, submit ? "Submitted" : "Discarded");
    EXPECT_FALSE(row->uploaded);
    EXPECT_EQ(row->duration_ms, 4200);
    EXPECT_TRUE(std::filesystem::exists(root_ / id / files::kEvents));  // nothing deleted
  }
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(SessionRecorder, StoreFailureAtStartStopsEverythingAndKeepsNothing) {
  break_store(true);
  auto started = rec().start(checkout_config());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), SessionError::Kind::kStore);
  EXPECT_EQ(started.error().to_string(), "sqlite error: no such table: sessions");
  // No capture runs unseen: every source that started is stopped, no half-made session stays.
  EXPECT_EQ(rec().state(), SessionState::Idle);
  EXPECT_EQ(rec().active(), nullptr);
  for (const char* call : {"video.stop", "input.stop", "audio.stop"}) {
    EXPECT_EQ(script_->count(call), 1u) << call;
  }
  EXPECT_TRUE(dir_entries(root_).empty());

  break_store(false);
  EXPECT_TRUE(rows().empty());
  const std::string id = start_ok();
  ASSERT_TRUE(rec().stop().has_value());
  EXPECT_EQ(rows().at(0).state, "Stopped");
}

TEST_F(SessionRecorder, StoreFailureAtStopLeavesTheSessionForTheNextRunToSettle) {
  const std::string id = start_ok();
  break_store(true);
  auto stopped = rec().stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), SessionError::Kind::kStore);
  // Let go, so the next recording can start; the final record is on disk already.
  EXPECT_EQ(rec().state(), SessionState::Idle);
  EXPECT_EQ(rec().active(), nullptr);
  EXPECT_NE(read_file(root_ / id / files::kMetadata).find(R"("duration_ms": 4200)"),
            std::string::npos);

  break_store(false);
  ASSERT_EQ(rows().at(0).state, "Recording");
  // The next run settles it from its files: row and metadata agree on the probed duration.
  auto store = qv_store::Store::open(db_);
  ASSERT_TRUE(store.has_value());
  const auto settled = settle_interrupted_sessions(*store, root_, [](const std::filesystem::path&) {
    return ProbedVideo{1920, 1200, 4200};
  });
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(rows().at(0).state, "Stopped");
  EXPECT_EQ(rows().at(0).duration_ms, 4200);
  EXPECT_NE(read_file(root_ / id / files::kMetadata).find(R"("duration_ms": 4200)"),
            std::string::npos);
  EXPECT_NE(start_ok(), "");
}

TEST_F(SessionRecorder, MetadataFailureAtStopLeavesTheRowRecordingAndTheProvisionalRecord) {
  const std::string id = start_ok();
  const std::string provisional = read_file(root_ / id / files::kMetadata);
  // A directory where the staging file goes makes the final record fail to write.
  std::filesystem::create_directory(metadata_staging_path(root_ / id / files::kMetadata));
  auto stopped = rec().stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(rec().state(), SessionState::Idle);
  EXPECT_EQ(read_file(root_ / id / files::kMetadata), provisional);
  EXPECT_EQ(rows().at(0).state, "Recording");
  EXPECT_EQ(rows().at(0).duration_ms, 0);
}

TEST_F(SessionRecorder, CaptureThatEndsByItselfIsReportedWithItsReason) {
  EXPECT_EQ(rec().check_capture(), std::nullopt);  // not recording
  start_ok();
  EXPECT_EQ(rec().check_capture(), std::nullopt);  // all running

  {
    std::lock_guard lock(script_->mutex);
    script_->video_ended = CaptureError::Unavailable("ffmpeg was killed (signal 9)");
  }
  const auto end = rec().check_capture();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, CaptureEnd::Kind::kVideoEnded);
  EXPECT_EQ(end->detail, "ffmpeg was killed (signal 9)");
  EXPECT_EQ(end->to_string().rfind("Screen capture stopped after 0:0", 0), 0u) << end->to_string();
  EXPECT_EQ(rec().state(), SessionState::Recording);  // the owner stops it

  ASSERT_TRUE(rec().stop().has_value());
  EXPECT_EQ(rows().at(0).duration_ms, 4200);
  EXPECT_EQ(rec().check_capture(), std::nullopt);
}

TEST_F(SessionRecorder, LowDiskWhileRecordingIsReportedWithTheFreeSpace) {
  start_ok();
  set_free(kLowDiskBytes);  // the margin itself is enough
  EXPECT_FALSE(eventually([&] { return rec().check_capture().has_value(); }, 500ms));
  set_free(kLowDiskBytes - 1);
  std::optional<CaptureEnd> end;
  ASSERT_TRUE(eventually([&] { return (end = rec().check_capture()).has_value(); }));
  EXPECT_EQ(end->kind, CaptureEnd::Kind::kLowDisk);
  EXPECT_EQ(end->free_bytes, kLowDiskBytes - 1);
  const std::string text = end->to_string();
  EXPECT_EQ(text.rfind("Recording stopped after 0:", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(": only 511 MiB left on the disk; free up space to record again"))
      << text;
}

TEST_F(SessionRecorder, AudioThatEndsByItselfIsStoppedAndTheSessionGoesOn) {
  start_ok();
  {
    std::lock_guard lock(script_->mutex);
    script_->audio_ended = CaptureError::Unavailable("audio stream ended: Connection terminated");
  }
  EXPECT_EQ(rec().check_capture(), std::nullopt);
  EXPECT_EQ(script_->count("audio.stop"), 1u);
  EXPECT_EQ(rec().state(), SessionState::Recording);
  EXPECT_EQ(rec().check_capture(), std::nullopt);
  EXPECT_EQ(script_->count("audio.stop"), 1u);

  ASSERT_TRUE(rec().stop().has_value());
  EXPECT_EQ(script_->count("audio.stop"), 1u);
  // What was captured before the end still counts.
  EXPECT_NE(read_file(session_dir() / files::kMetadata).find(R"("has_audio": true)"),
            std::string::npos);
}

TEST(SessionCaptureEnd, TextsNameTheTimeInMinutesAndSeconds) {
  const struct {
    CaptureEnd end;
    const char* text;
  } cases[] = {
      {{CaptureEnd::Kind::kVideoEnded, 22'999, "ffmpeg exited with status 1", 0},
       "Screen capture stopped after 0:22: ffmpeg exited with status 1"},
      {{CaptureEnd::Kind::kVideoEnded, 754'000, "x", 0}, "Screen capture stopped after 12:34: x"},
      {{CaptureEnd::Kind::kLowDisk, 4'503'000, {}, 300 * 1024 * 1024 + 5},
       "Recording stopped after 75:03: only 300 MiB left on the disk; free up space to record "
       "again"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.end.to_string(), c.text);
}

TEST_F(SessionRecorder, StoreFailureAtSubmitOrDiscardRestoresThePreviousState) {
  for (const bool submit : {true, false}) {
    SCOPED_TRACE(submit ? "submit" : "discard");
    const std::string id = start_ok();
    ASSERT_TRUE(rec().stop().has_value());
    break_store(true);
    auto failed = submit ? rec().submit() : rec().discard();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "sqlite error: no such table: sessions");
    EXPECT_EQ(rec().state(), SessionState::Stopped);
    ASSERT_NE(rec().active(), nullptr);
    EXPECT_EQ(rec().active()->session_id.to_string(), id);

    break_store(false);
    ASSERT_TRUE((submit ? rec().submit() : rec().discard()).has_value());
    EXPECT_EQ(rec().state(), SessionState::Idle);
  }
}

TEST_F(SessionRecorder, ANewSessionStartsAfterSubmit) {
  const std::string first = start_ok();
  ASSERT_TRUE(rec().stop().has_value());
  ASSERT_TRUE(rec().submit().has_value());
  const std::string second = start_ok();
  EXPECT_NE(first, second);
  EXPECT_EQ(rec().state(), SessionState::Recording);
  EXPECT_EQ(dir_entries(root_).size(), 2u);
}

// Recordings hold everything a user typed and saw: whatever the process's mask, the folders the
// recorder makes are 0700 and the files it writes 0600 (the scripted video and audio write
// their own; the real sources' tests check theirs).
TEST_F(SessionRecorder, FoldersAndFilesOfASessionArePrivateWhateverTheMask) {
  const auto mode_of = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  // 0277 would leave the owner unable to write what it made.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    std::filesystem::remove_all(root_.parent_path());
    const mode_t before = ::umask(mask);
    const std::string id = start_ok();
    const bool stopped = rec().stop().has_value();
    ::umask(before);
    ASSERT_TRUE(stopped) << mask;
    for (const auto& dir : {root_.parent_path(), root_, root_ / id}) {
      EXPECT_EQ(mode_of(dir), 0700u) << dir << " mask " << mask;
    }
    for (const auto name : {files::kEvents, files::kMetadata, files::kA11y, files::kHtml}) {
      EXPECT_EQ(mode_of(root_ / id / name), 0600u) << name << " mask " << mask;
    }
    ASSERT_TRUE(rec().submit().has_value());
  }
}

TEST_F(SessionRecorder, DestroyingMidRecordingStopsAndJoinsEverything) {
  std::atomic<int> snapshots{0};
  script_->a11y_snapshot = [&] {
    snapshots.fetch_add(1);
    return qv_capture::SnapshotResult(std::optional<nlohmann::json>());
  };
  const std::string id = start_ok();
  ASSERT_TRUE(script_->emit(key_down(3, "9")));
  script_->clear_log();
  recorder_.reset();

  const auto log = script_->log();
  for (const char* call : {"a11y.destroyed", "html.destroyed", "audio.stop", "audio.destroyed",
                           "input.destroyed", "video.destroyed"}) {
    EXPECT_EQ(std::count(log.begin(), log.end(), call), 1) << call;
  }
  // The poll threads are gone: no snapshot is taken after the recorder.
  const int seen = snapshots.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(snapshots.load(), seen);
  EXPECT_FALSE(script_->emit(key_down(4, "9")));  // the sink was released
  EXPECT_EQ(read_lines(root_ / id / files::kEvents).size(), 1u);
  EXPECT_EQ(rows().at(0).state, "Recording");
}

TEST_F(SessionRecorder, PollsAccessibilityEverySecondAndThePageEveryTwoByDefault) {
  recorder_.reset();
  make_recorder(Timings{});
  std::mutex mutex;
  std::vector<std::uint64_t> a11y_at, html_at;
  auto stamp = [&](std::vector<std::uint64_t>& into) {
    std::lock_guard lock(mutex);
    into.push_back(script_->clock ? script_->clock->now_ms() : 0);
    return qv_capture::SnapshotResult(std::optional<nlohmann::json>());
  };
  script_->a11y_snapshot = [&] { return stamp(a11y_at); };
  script_->html_snapshot = [&] { return stamp(html_at); };
  start_ok();
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(rec().stop().has_value());

  std::lock_guard lock(mutex);
  ASSERT_GE(a11y_at.size(), 2u);
  ASSERT_GE(html_at.size(), 1u);
  EXPECT_LE(a11y_at.size(), 4u);
  EXPECT_LE(html_at.size(), 2u);
  for (std::size_t i = 1; i < a11y_at.size(); ++i) EXPECT_GE(a11y_at[i] - a11y_at[i - 1], 1000u);
  for (std::size_t i = 1; i < html_at.size(); ++i) EXPECT_GE(html_at[i] - html_at[i - 1], 2000u);
}

TEST_F(SessionRecorder, TheFlushTimerRunsWhileRecording) {
  const std::string id = start_ok();
  ASSERT_TRUE(script_->emit(key_down(3, "9")));
  (void)eventually([&] { return !read_lines(root_ / id / files::kEvents).empty(); });
  EXPECT_EQ(read_lines(root_ / id / files::kEvents).size(), 1u);
}

// ---- metadata.json ------------------------------------------------------------------------

TEST(SessionWriteMetadata, ReplacesTheRecordAndLeavesItIntactOnFailure) {
  TempDir tmp;
  const auto path = tmp.path() / files::kMetadata;
  qv_schema::metadata::SessionMetadata m;
  m.session_id = qv_schema::Uuid::new_v4();
  m.name = "first";
  ASSERT_TRUE(write_metadata(path, m).has_value());
  const std::string first = read_file(path);
  EXPECT_EQ(first, qv_schema::metadata::to_pretty_json(m));
  EXPECT_EQ(first.back(), '}');

  m.name = "second";
  std::filesystem::create_directory(metadata_staging_path(path));
  auto failed = write_metadata(path, m);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), SessionError::Kind::kIo);
  EXPECT_EQ(read_file(path), first);

  std::filesystem::remove(metadata_staging_path(path));
  ASSERT_TRUE(write_metadata(path, m).has_value());
  EXPECT_EQ(read_file(path), qv_schema::metadata::to_pretty_json(m));
  EXPECT_EQ(dir_entries(tmp.path()), Strings{"metadata.json"});

  auto missing = write_metadata(tmp.path() / "gone" / files::kMetadata, m);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory (os error 2)");
}

TEST(SessionWriteMetadata, StagesUnderANameThatIsNeverUploaded) {
  const auto staging = metadata_staging_path("/s/0f8c2a4e/metadata.json");
  EXPECT_EQ(staging.parent_path(), "/s/0f8c2a4e");
  for (const char* uploaded : {"video.mp4", "events.jsonl", "metadata.json", "a11y.jsonl",
                               "html.jsonl", "audio.flac", "video_sync.jsonl"}) {
    EXPECT_NE(staging.filename(), uploaded);
  }
}

TEST(SessionFileHasBytes, FollowsLinksAndNeedsALength) {
  TempDir tmp;
  std::ofstream(tmp.path() / "full") << "x";
  std::ofstream(tmp.path() / "empty");
  std::filesystem::create_symlink(tmp.path() / "full", tmp.path() / "link");
  std::filesystem::create_symlink(tmp.path() / "missing", tmp.path() / "dangling");
  EXPECT_TRUE(file_has_bytes(tmp.path() / "full"));
  EXPECT_TRUE(file_has_bytes(tmp.path() / "link"));
  EXPECT_FALSE(file_has_bytes(tmp.path() / "empty"));
  EXPECT_FALSE(file_has_bytes(tmp.path() / "dangling"));
  EXPECT_FALSE(file_has_bytes(tmp.path() / "missing"));
}

}  // namespace
}  // namespace qv_session
