// The recording commands over scripted capture sources: names, the start texts, stop and
// submit with the user id of the object keys, the enqueue of a session's files and what a
// failure leaves behind, discard, and the state the page polls.
#include "quen_lo_app_lib/commands/recording.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <regex>

#include "qv_schema/session_files.hpp"
#include "qv_support/testing/log_capture.hpp"
#include "qv_support/testing/temp_dir.hpp"
#include "test_app.hpp"

namespace quen_lo_app_lib::commands::testing {
namespace {

namespace files = qv_schema::session_files;
using nlohmann::json;
using qv_capture::CaptureError;

struct Job {
  std::string file_name;
  std::string key;
  std::string status;
  friend bool operator==(const Job&, const Job&) = default;
};

void PrintTo(const Job& j, std::ostream* os) {
  *os << "{" << j.file_name << ", " << j.key << ", " << j.status << "}";
}

class RecordingTest : public CommandsTest {
 protected:
  void SetUp() override {
    manage_state();
    manage_services();
  }

  void exec(const std::string& sql) { exec_sql(db_path_, sql); }

  std::vector<Job> jobs() {
    std::vector<Job> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT file_name, key, status FROM upload_jobs ORDER BY id",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto text = [&](int column) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)));
      };
      out.push_back(Job{text(0), text(1), text(2)});
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  qv_store::SessionRecord row(const std::string& id) {
    auto rows = open_store().list_sessions();
    EXPECT_TRUE(rows.has_value());
    for (auto& r : rows.value_or(std::vector<qv_store::SessionRecord>{})) {
      if (r.id == id) return r;
    }
    ADD_FAILURE() << "no row for " << id;
    return {};
  }

  std::string start(const std::string& name = "Task") {
    const Answer a = invoke(app_, "start_recording", {{"name", name}});
    EXPECT_TRUE(a.ok) << a.json;
    return a.ok ? a.value().get<std::string>() : std::string();
  }

  std::vector<Job> expected_jobs(const std::string& user, const std::string& id,
                                 const char* status = "pending") {
    return {Job{"video.mp4", "sessions/" + user + "/" + id + "/video.mp4", status},
            Job{"metadata.json", "sessions/" + user + "/" + id + "/metadata.json", status}};
  }

  void sign_in_cache(const std::string& id) {
    **state_->auth_cache.lock() = SignedIn{{id, id + "@example.test", std::nullopt}};
  }
  void store_profile(const std::string& id) {
    ASSERT_TRUE(open_store().set_user_profile({id, id + "@example.test", "N"}).has_value());
  }
  void set_token(std::optional<std::string> token) {
    ASSERT_TRUE(set_access_token(*state_->access_token_cell, std::move(token)));
  }
};

TEST_F(RecordingTest, StartRecordsANamedLinuxSessionAndStopSubmitsIt) {
  EXPECT_EQ(invoke(app_, "recording_state").json, R"("idle")");
  const std::string id = start(" Quarterly report ");
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(invoke(app_, "recording_state").json, R"("recording")");

  const auto recording = row(id);
  EXPECT_EQ(recording.task_instruction, " Quarterly report ");  // surrounding blanks kept
  EXPECT_EQ(recording.state, "Recording");
  EXPECT_EQ(recording.os, qv_schema::metadata::Os::Linux);
  EXPECT_EQ(recording.target_app, std::nullopt);
  // The video target of a 1440x900 display at scale 2: 2880 pixels capped at 1920, 16:10.
  const std::string metadata =
      qv_support::testing::read_file(sessions_dir_ / id / files::kMetadata);
  EXPECT_NE(metadata.find(R"("os": "linux")"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find(R"("screen": {
    "width": 1440,
    "height": 900,
    "scale": 2
  })"),
            std::string::npos)
      << metadata;
  EXPECT_NE(metadata.find(R"("video": {
    "width": 1920,
    "height": 1200,
    "fps": 30,
    "resolution_mode": "1080p"
  })"),
            std::string::npos)
      << metadata;

  const Answer stopped = invoke(app_, "stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.json;
  EXPECT_EQ(stopped.json, "null");
  EXPECT_EQ(invoke(app_, "recording_state").json, R"("idle")");
  EXPECT_EQ(row(id).state, "Submitted");
  // Nobody signed in, no stored profile, no token: the development user. The empty
  // events.jsonl is not queued.
  EXPECT_EQ(jobs(), expected_jobs("dev-user", id));
}

TEST_F(RecordingTest, BlankNamesGetTheTimestampName) {
  const std::regex timestamp("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}");
  for (const std::string blank : {"", "   ", " \t\n ", "\u3000\u00a0"}) {
    const std::string before = default_timestamp_name();
    const std::string id = start(blank);
    const std::string after = default_timestamp_name();
    const std::string name = row(id).task_instruction;
    EXPECT_TRUE(std::regex_match(name, timestamp)) << "[" << name << "]";
    EXPECT_TRUE(name == before || name == after) << name;
    ASSERT_TRUE(invoke(app_, "stop_recording").ok);
  }
}

TEST_F(RecordingTest, NoRecordingStartsOnceShutdownHasBegun) {
  state_->shutdown.send(true);
  const Answer a = invoke(app_, "start_recording", {{"name", "Late"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.json, "\"Could not start recording: the application is shutting down\"");
  EXPECT_TRUE(open_store().list_sessions().value().empty());
  EXPECT_EQ(invoke(app_, "recording_state").json, "\"idle\"");
}

TEST_F(RecordingTest, ARecordingThatEndedByItselfIsToldOnceAndForgottenByANewStart) {
  const std::string reason = "Screen capture stopped after 0:22: ffmpeg was killed (signal 9)";
  **state_->recording_end.lock() = reason;
  EXPECT_EQ(invoke(app_, "recording_state").error(), reason);
  EXPECT_EQ(invoke(app_, "recording_state").json, R"("idle")");

  // Untold when the next recording starts, it is no longer news.
  **state_->recording_end.lock() = reason;
  ASSERT_TRUE(invoke(app_, "start_recording", {{"name", "next"}}).ok);
  EXPECT_EQ(invoke(app_, "recording_state").json, R"("recording")");
}

TEST_F(RecordingTest, DefaultTimestampNameIsUtcToTheMinute) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    std::int64_t unix_seconds;
    const char* name;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00"},
      {59, "1970-01-01 00:00"},
      {-1, "1970-01-01 00:00"},  // before the epoch reads as the epoch
      {-86400 * 400, "1970-01-01 00:00"},
      {1780410659, "2026-06-02 14:30"},  // 14:30:59, seconds dropped
      {1709251199, "2024-02-29 23:59"},
      {4102444799, "2099-12-31 23:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_timestamp_name(system_clock::time_point(seconds(c.unix_seconds))), c.name)
        << c.unix_seconds;
  }
}

TEST_F(RecordingTest, StartFailuresSayWhyAndHintAtPermissions) {
  const std::string hint =
      ". Grant Screen Recording + Accessibility to Olvarn in System Settings \u203a Privacy & "
      "Security, then try again.";
  struct Case {
    CaptureError error;
    std::string text;
  };
  const Case cases[] = {
      {CaptureError::PermissionDenied("Screen Recording"),
       "Could not start recording: permission not granted: Screen Recording" + hint},
      // The word with a capital P only: the short form.
      {CaptureError::Io(EACCES),
       "Could not start recording: io error: Permission denied (os error 13)"},
      {CaptureError::Unavailable("no avfoundation screen device found"),
       "Could not start recording: capture source unavailable: no avfoundation screen device "
       "found"},
  };
  for (const auto& c : cases) {
    script_->video_start_error = c.error;
    const Answer a = invoke(app_, "start_recording", {{"name", "x"}});
    EXPECT_EQ(a.error(), c.text);
    EXPECT_EQ(invoke(app_, "recording_state").json, R"("idle")");
  }
  EXPECT_TRUE(open_store().list_sessions()->empty());

  script_->video_start_error.reset();
  start();
  EXPECT_EQ(invoke(app_, "start_recording", {{"name", "again"}}).error(),
            "Could not start recording: invalid state transition: start requires Idle state");
}

struct UserIdCase {
  const char* what;
  std::optional<std::string> cached;
  std::optional<std::string> stored;
  std::optional<std::string> token;
  bool poison_cache;
  bool poison_cell;
  std::string user;
};

void PrintTo(const UserIdCase& c, std::ostream* os) { *os << c.what; }

class UserIdTest : public RecordingTest, public ::testing::WithParamInterface<UserIdCase> {};

TEST_P(UserIdTest, TheUserSegmentOfTheObjectKeys) {
  const UserIdCase& c = GetParam();
  if (c.cached) sign_in_cache(*c.cached);
  if (c.stored) store_profile(*c.stored);
  set_token(c.token);
  if (c.poison_cache) poison(state_->auth_cache);
  if (c.poison_cell) poison(*state_->access_token_cell);

  const std::string id = start();
  ASSERT_EQ(invoke(app_, "stop_recording").json, "null");
  EXPECT_EQ(jobs(), expected_jobs(c.user, id));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserIdTest,
    ::testing::Values(UserIdCase{"cached wins over stored", "cached-1", "stored-1", "t", false,
                                 false, "cached-1"},
                      UserIdCase{"stored without cache", std::nullopt, "stored-2", "t", false,
                                 false, "stored-2"},
                      UserIdCase{"nothing and no token", std::nullopt, std::nullopt, std::nullopt,
                                 false, false, "dev-user"},
                      UserIdCase{"poisoned cache reads as none", "cached-3", "stored-3",
                                 std::nullopt, true, false, "stored-3"},
                      UserIdCase{"poisoned cell reads as no token", std::nullopt, std::nullopt, "t",
                                 false, true, "dev-user"}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(RecordingTest, ATokenWithoutAProfileKeepsTheSessionStoppedUntilOneExists) {
  set_token("");  // an empty text is a present token
  const std::string id = start();
  const std::string user_error =
      "signed in but could not resolve user id for upload; try signing out and back in";
  EXPECT_EQ(invoke(app_, "stop_recording").error(), user_error);
  EXPECT_EQ(row(id).state, "Stopped");
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(invoke(app_, "submit_session").error(), user_error);

  // A later stop submits the stopped session without stopping anything again.
  store_profile("u-9");
  const int stops = script_->video_stops;
  EXPECT_EQ(invoke(app_, "stop_recording").json, "null");
  EXPECT_EQ(script_->video_stops, stops);
  EXPECT_EQ(row(id).state, "Submitted");
  EXPECT_EQ(jobs(), expected_jobs("u-9", id));
}

TEST_F(RecordingTest, SubmitAndDiscardNeedAStoppedSession) {
  EXPECT_EQ(invoke(app_, "stop_recording").json, "null");  // idle: nothing to do
  EXPECT_EQ(invoke(app_, "submit_session").error(), "no session to submit");
  EXPECT_EQ(invoke(app_, "discard_session").error(),
            "invalid state transition: discard requires Stopped/Reviewing");

  // While recording nothing is queued and the recording goes on.
  const std::string id = start();
  EXPECT_EQ(invoke(app_, "submit_session").error(),
            "invalid state transition: submit requires Stopped/Reviewing");
  EXPECT_EQ(invoke(app_, "discard_session").error(),
            "invalid state transition: discard requires Stopped/Reviewing");
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(invoke(app_, "recording_state").json, R"("recording")");
  EXPECT_EQ(row(id).state, "Recording");
}

TEST_F(RecordingTest, SubmitSessionSubmitsAStoppedSession) {
  set_token("t");
  const std::string id = start();
  ASSERT_FALSE(invoke(app_, "stop_recording").ok);  // stopped, not submitted
  sign_in_cache("u-1");
  EXPECT_EQ(invoke(app_, "submit_session").json, "null");
  EXPECT_EQ(row(id).state, "Submitted");
  EXPECT_EQ(jobs(), expected_jobs("u-1", id));
  EXPECT_EQ(invoke(app_, "submit_session").error(), "no session to submit");
}

TEST_F(RecordingTest, AFailedEnqueueLeavesTheSessionStoppedAndAStopRetriesIt) {
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON upload_jobs WHEN NEW.file_name = 'metadata.json' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string id = start();
  EXPECT_EQ(invoke(app_, "stop_recording").error(), "sqlite error: refused");
  EXPECT_EQ(row(id).state, "Stopped");
  EXPECT_TRUE(jobs().empty());  // the video's job went with the rest

  exec("DROP TRIGGER refuse");
  EXPECT_EQ(invoke(app_, "stop_recording").json, "null");
  EXPECT_EQ(row(id).state, "Submitted");
  EXPECT_EQ(jobs(), expected_jobs("dev-user", id));
}

TEST_F(RecordingTest, ASubmitThatFailsAfterQueueingIsRetriedWithoutLosingTheUploadedMark) {
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON sessions WHEN NEW.state = 'Submitted' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string id = start();
  EXPECT_EQ(invoke(app_, "stop_recording").error(), "sqlite error: refused");
  EXPECT_EQ(row(id).state, "Stopped");
  EXPECT_EQ(jobs(), expected_jobs("dev-user", id));  // queued: the files will be sent

  // Meanwhile the worker sends both files and marks the session uploaded.
  exec("UPDATE upload_jobs SET status = 'done'; UPDATE sessions SET uploaded = 1");
  exec("DROP TRIGGER refuse");
  EXPECT_EQ(invoke(app_, "stop_recording").json, "null");
  const auto submitted = row(id);
  EXPECT_EQ(submitted.state, "Submitted");
  EXPECT_TRUE(submitted.uploaded);
  EXPECT_EQ(jobs(), expected_jobs("dev-user", id, "done"));
  // Settled as the worker settles: the sent media are freed, the record stays.
  EXPECT_FALSE(std::filesystem::exists(sessions_dir_ / id / files::kVideo));
  EXPECT_TRUE(std::filesystem::exists(sessions_dir_ / id / files::kMetadata));
}

// Nothing left to send: settled at once, so the list does not say it uploads for ever.
TEST_F(RecordingTest, ASessionWithoutFilesIsSubmittedWithoutJobsAndSettled) {
  script_->video_bytes.clear();
  set_token("t");  // keeps the stopped session from being submitted
  const std::string id = start();
  ASSERT_FALSE(invoke(app_, "stop_recording").ok);
  std::filesystem::remove(sessions_dir_ / id / files::kMetadata);
  set_token(std::nullopt);
  EXPECT_EQ(invoke(app_, "submit_session").json, "null");
  EXPECT_EQ(row(id).state, "Submitted");
  EXPECT_TRUE(row(id).uploaded);
  EXPECT_TRUE(jobs().empty());
}

TEST_F(RecordingTest, DiscardDeletesTheSessionDirectory) {
  qv_support::testing::LogCapture log;
  set_token("t");  // keeps the stopped session from being submitted
  const std::string id = start();
  ASSERT_FALSE(invoke(app_, "stop_recording").ok);
  ASSERT_TRUE(std::filesystem::exists(sessions_dir_ / id));
  EXPECT_EQ(invoke(app_, "discard_session").json, "null");
  EXPECT_FALSE(std::filesystem::exists(sessions_dir_ / id));
  EXPECT_EQ(row(id).state, "Discarded");
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(invoke(app_, "discard_session").error(),
            "invalid state transition: discard requires Stopped/Reviewing");

  // A directory already gone is no failure and no log line.
  const std::string second = start();
  ASSERT_FALSE(invoke(app_, "stop_recording").ok);
  std::filesystem::remove_all(sessions_dir_ / second);
  EXPECT_EQ(invoke(app_, "discard_session").json, "null");
  EXPECT_EQ(row(second).state, "Discarded");
  EXPECT_TRUE(log.lines_with("failed to remove discarded session dir").empty());
}

TEST_F(RecordingTest, RecordingStateWaitsForAStartThatHoldsTheRecorder) {
  auto guard = state_->recorder.lock();  // a start in progress
  std::atomic<bool> answered{false};
  std::thread poller([&] {
    EXPECT_EQ(invoke(app_, "recording_state").json, R"("idle")");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(answered);
  { auto released = std::move(*guard); }
  poller.join();
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace quen_lo_app_lib::commands::testing
