// The command interface itself: which names are taken, how parameters are taken and refused,
// which thread answers, and that results and errors reach the page as the bodies give them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "test_app.hpp"

namespace quen_lo_app_lib::commands::testing {
namespace {

using nlohmann::json;

constexpr const char* kCommands[] = {"start_recording",
                                     "stop_recording",
                                     "submit_session",
                                     "discard_session",
                                     "recording_state",
                                     "login",
                                     "logout",
                                     "auth_status",
                                     "list_sessions",
                                     "upload_status",
                                     "retry_failed_uploads",
                                     "close_window",
                                     "resize_window",
                                     "get_theme",
                                     "set_theme",
                                     "open_url",
                                     "permission_status",
                                     "request_permission",
                                     "open_permission_settings",
                                     "app_info"};

class DispatchTest : public CommandsTest {};

TEST_F(DispatchTest, TakesExactlyTheTwentyNames) {
  // Without a registered state or arguments nearly every command is refused before its body.
  manage_services();
  for (const char* name : kCommands) EXPECT_TRUE(taken(app_, name)) << name;
  for (const char* name : {"List_sessions", "list_sessions ", " list_sessions", "LIST_SESSIONS",
                           "list-sessions", "", "plugin:app|version", "list_sessions\n"}) {
    EXPECT_FALSE(taken(app_, name)) << "[" << name << "]";
  }
}

TEST_F(DispatchTest, SharedStateNotRegisteredIsRefusedNamingStateAndCommand) {
  manage_services();
  for (const char* name :
       {"submit_session", "discard_session", "recording_state", "logout", "auth_status",
        "list_sessions", "upload_status", "get_theme", "stop_recording"}) {
    const Answer a = invoke(app_, name);
    ASSERT_FALSE(a.ok) << name;
    EXPECT_EQ(a.error(), std::string("state not managed for field `state` on command `") + name +
                             "`: the application state is not registered");
  }
  // State is taken before the JSON keys: a missing key is not the first complaint.
  EXPECT_NE(invoke(app_, "set_theme").error().find("state not managed"), std::string::npos);
  EXPECT_NE(invoke(app_, "retry_failed_uploads").error().find("state not managed"),
            std::string::npos);
  // start_recording takes its `name` first (its state comes through the application handle).
  EXPECT_NE(invoke(app_, "start_recording").error().find("missing required key name"),
            std::string::npos);
  EXPECT_NE(invoke(app_, "start_recording", {{"name", "x"}}).error().find("state not managed"),
            std::string::npos);
}

TEST_F(DispatchTest, ArgumentsAreCheckedInDeclarationOrder) {
  manage_state();
  manage_services();
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  const Case cases[] = {
      {"retry_failed_uploads",
       {{"session_id", "abc"}},
       "invalid args `sessionId` for command `retry_failed_uploads`: command "
       "retry_failed_uploads missing required key sessionId"},
      {"retry_failed_uploads",
       {{"sessionId", 7}},
       "invalid args `sessionId` for command `retry_failed_uploads`: invalid type: number, "
       "expected a string"},
      {"resize_window", json::object(),
       "invalid args `width` for command `resize_window`: command resize_window missing "
       "required key width"},
      {"resize_window",
       {{"width", "800"}, {"height", 600}},
       "invalid args `width` for command `resize_window`: invalid type: string, expected a "
       "number"},
      {"resize_window",
       {{"width", 800}},
       "invalid args `height` for command `resize_window`: command resize_window missing "
       "required key height"},
      {"resize_window",
       {{"width", 800}, {"height", nullptr}},
       "invalid args `height` for command `resize_window`: invalid type: null, expected a "
       "number"},
      {"set_theme",
       {{"theme", nullptr}},
       "invalid args `theme` for command `set_theme`: invalid type: null, expected a string"},
      {"set_theme",
       {{"theme", json::array({"dark"})}},
       "invalid args `theme` for command `set_theme`: invalid type: array, expected a string"},
      {"open_url",
       {{"url", true}},
       "invalid args `url` for command `open_url`: invalid type: boolean, expected a string"},
      {"request_permission",
       {{"kind", json::object()}},
       "invalid args `kind` for command `request_permission`: invalid type: object, expected a "
       "string"},
      {"open_permission_settings", json::object(),
       "invalid args `kind` for command `open_permission_settings`: command "
       "open_permission_settings missing required key kind"},
      {"start_recording",
       {{"name", 3.5}},
       "invalid args `name` for command `start_recording`: invalid type: number, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    const Answer a = invoke(app_, c.command, c.args);
    ASSERT_FALSE(a.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(a.error(), c.error) << c.args.dump();
  }
  // Refused before the body: no connection opened, no window touched, nothing opened.
  EXPECT_TRUE(app_.main_window()->requests().empty());
  EXPECT_TRUE(url_handler_->opened().empty());
  EXPECT_EQ(script_->video_starts, 0);
}

TEST_F(DispatchTest, ACallingWindowThatIsGoneIsRefused) {
  manage_state();
  manage_services();
  for (const char* name : {"close_window", "resize_window", "login"}) {
    EXPECT_EQ(invoke(app_, name, {{"width", 1}, {"height", 1}}, std::chrono::seconds(20), "ghost")
                  .error(),
              std::string("invalid args `window` for command `") + name +
                  "`: the calling window `ghost` is not open");
  }
  EXPECT_TRUE(app_.main_window()->requests().empty());
  EXPECT_TRUE(url_handler_->opened().empty());  // no sign-in began
}

TEST_F(DispatchTest, NumbersMayBeIntegersOrFractionsAndExtraKeysAreIgnored) {
  manage_state();
  manage_services();
  EXPECT_TRUE(invoke(app_, "resize_window", {{"width", 420}, {"height", 311.5}, {"x", "y"}}).ok);
  EXPECT_EQ(app_.main_window()->requests(), std::vector<std::string>{"set_size 420x311.5"});

  const Answer info = invoke(app_, "app_info", {{"name", 1}, {"version", nullptr}});
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.json, R"({"name":"Olvarn","version":"0.0.0"})");
  EXPECT_TRUE(invoke(app_, "permission_status", {{"extra", json::array()}}).ok);
}

TEST_F(DispatchTest, TaskCommandsAnswerFromTheWorkerPoolAndTheRestBeforeReturning) {
  manage_state();
  manage_services();
  const auto main_thread = std::this_thread::get_id();
  EXPECT_EQ(invoke(app_, "recording_state").answered_on, main_thread);
  EXPECT_EQ(invoke(app_, "app_info").answered_on, main_thread);
  EXPECT_TRUE(app_.task_threads().empty());

  const Answer started = invoke(app_, "start_recording", {{"name", "a"}});
  const Answer stopped = invoke(app_, "stop_recording");
  ASSERT_TRUE(started.ok) << started.json;
  ASSERT_TRUE(stopped.ok) << stopped.json;
  const auto tasks = app_.task_threads();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(started.answered_on, tasks[0]);
  EXPECT_EQ(stopped.answered_on, tasks[1]);
}

TEST_F(DispatchTest, StoreCommandsAnswerFromThePoolOneAtATimeInCallOrder) {
  manage_state();
  manage_services();
  // Another connection holds the database's write lock, as the upload worker may.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  const std::vector<Sent> sent = {
      send(app_, "set_theme", {{"theme", "cream"}}),
      send(app_, "set_theme", {{"theme", "dark"}}),
      send(app_, "get_theme"),
      send(app_, "list_sessions"),
      send(app_, "upload_status"),
      send(app_, "retry_failed_uploads", {{"sessionId", "s"}}),
  };
  // handle() returned for every call while the first waits for the lock; the reads, which the
  // lock would let through, wait their turn.
  for (const auto& call : sent) EXPECT_FALSE(call.answered());
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);

  std::vector<std::string> answers;
  for (const auto& call : sent) {
    const Answer a = call.wait();
    EXPECT_NE(a.answered_on, std::this_thread::get_id());
    answers.push_back(a.json);
  }
  EXPECT_EQ(answers[0], "null");
  EXPECT_EQ(answers[1], "null");
  EXPECT_EQ(answers[2], R"("dark")");
  EXPECT_EQ(answers[3], "[]");
  EXPECT_EQ(answers[5], "0");
}

TEST_F(DispatchTest, ErrorTextsReachThePageUnchanged) {
  manage_state();
  manage_services();
  // The store keeps whatever a page sent; an unknown theme echoes it back, quotes, line breaks
  // and all.
  const std::string odd = "Dark \"mode\"\n\tč – ☾ \\";
  const Answer a = invoke(app_, "set_theme", {{"theme", odd}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "unknown theme: " + odd);
  EXPECT_EQ(a.json, json("unknown theme: " + odd).dump());
}

TEST_F(DispatchTest, APoisonedRecorderLockRefusesTheRecordingCommands) {
  manage_state();
  manage_services();
  poison(state_->recorder);
  for (const char* name : {"recording_state", "submit_session", "discard_session"}) {
    EXPECT_EQ(invoke(app_, name).error(), "recorder lock poisoned") << name;
  }
  EXPECT_EQ(invoke(app_, "start_recording", {{"name", ""}}).error(), "recorder lock poisoned");
  EXPECT_EQ(invoke(app_, "stop_recording").error(), "recorder lock poisoned");
}

// A handler that fails by throwing rather than by an error value.
class ThrowingUrlHandler final : public qv_platform::UrlHandler {
 public:
  std::expected<void, std::string> open(std::string_view) override {
    throw std::runtime_error("handler blew up");
  }
};

TEST_F(DispatchTest, ARecordingTaskThatThrowsPoisonsTheRecorder) {
  manage_state();
  manage_services();
  script_->video_start_throws = "capture device vanished";
  EXPECT_EQ(invoke(app_, "start_recording", {{"name", "x"}}).error(),
            "recording start task failed: capture device vanished");
  // The recorder may be half-way through a start: nobody trusts it afterwards.
  EXPECT_EQ(invoke(app_, "recording_state").error(), "recorder lock poisoned");
  EXPECT_EQ(invoke(app_, "stop_recording").error(), "recorder lock poisoned");
}

TEST_F(DispatchTest, ABodyThatThrowsIsAnsweredOnceWithTheFailure) {
  manage_state();
  auto services = std::make_shared<Services>();
  services->desktop = desktop_;
  services->url_handler = std::make_shared<ThrowingUrlHandler>();
  services->token_store = token_store_.get();
  services->login_environment = [] {
    auth::LoginEnvironment env;
    env.issuer_setting = "http://127.0.0.1:9";
    env.ports = {0};
    return env;
  };
  app_.manage(services);

  EXPECT_EQ(invoke(app_, "open_url", {{"url", "https://example.com"}}).error(),
            "command open_url failed: handler blew up");
  // On the worker pool as well: the sign-in's browser is the throwing handler.
  EXPECT_EQ(invoke(app_, "login").error(), "sign-in task failed: handler blew up");
  EXPECT_EQ(invoke(app_, "auth_status").json, "null");
}

}  // namespace
}  // namespace quen_lo_app_lib::commands::testing
