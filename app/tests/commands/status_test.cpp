// The session list, the upload totals and the retry, over a store filled the way the recorder
// and the upload worker fill it.
#include "quen_lo_app_lib/commands/status.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_app.hpp"

namespace quen_lo_app_lib::commands::testing {
namespace {

using qv_store::UploadStatus;

class StatusTest : public CommandsTest {
 protected:
  void SetUp() override {
    manage_state();
    manage_services();
    store_.emplace(open_store());
  }

  void add_session(const std::string& id, std::int64_t created, std::string state, bool uploaded,
                   std::string task = "Task") {
    qv_store::SessionRecord r;
    r.id = id;
    r.task_instruction = std::move(task);
    r.os = qv_schema::metadata::Os::Linux;
    r.created_at_ms = created;
    r.state = std::move(state);
    r.duration_ms = created * 10;
    r.uploaded = uploaded;
    ASSERT_TRUE(store_->upsert_session(r).has_value());
  }

  // A job of `session` for `file`, brought to `status` as the worker would.
  void add_job(const std::string& session, const std::string& file, UploadStatus status) {
    qv_store::NewUpload u{session, file, "sessions/u/" + session + "/" + file, "/x/" + file, 10, 5};
    auto id = store_->enqueue_upload(u, 1);
    ASSERT_TRUE(id.has_value());
    switch (status) {
      case UploadStatus::Pending:
        break;
      case UploadStatus::Uploading:
        ASSERT_TRUE(store_->claim_next_upload(2).value().has_value());
        break;
      case UploadStatus::Done:
        ASSERT_TRUE(store_->mark_upload_done(*id, 3).has_value());
        break;
      case UploadStatus::Failed:
        ASSERT_TRUE(store_->fail_upload(*id, "boom", 3).has_value());
        break;
    }
  }

  std::optional<qv_store::Store> store_;
};

TEST_F(StatusTest, AnEmptyStore) {
  EXPECT_EQ(invoke(app_, "list_sessions").json, "[]");
  EXPECT_EQ(invoke(app_, "upload_status").json,
            R"({"sessions_uploaded":0,"sessions_pending":0,"sessions_failed":0,)"
            R"("files_pending":0,"files_failed":0})");
}

TEST_F(StatusTest, SummariesAndTotals) {
  // Newest first: uploaded (its failed job is not asked about), mixed, all done, no jobs.
  add_session("s-uploaded", 400, "Submitted", true, "Upload \"done\"");
  add_job("s-uploaded", "video.mp4", UploadStatus::Failed);
  add_session("s-mixed", 300, "Submitted", false);
  add_job("s-mixed", "video.mp4", UploadStatus::Done);
  add_job("s-mixed", "events.jsonl", UploadStatus::Failed);
  add_job("s-mixed", "metadata.json", UploadStatus::Pending);
  add_session("s-done", 200, "Submitted", false);
  add_job("s-done", "video.mp4", UploadStatus::Done);
  add_session("s-recording", 100, "Recording", false);
  add_session("s-pending", 50, "Submitted", false);
  add_job("s-pending", "video.mp4", UploadStatus::Uploading);
  add_job("s-pending", "metadata.json", UploadStatus::Pending);

  const Answer list = invoke(app_, "list_sessions");
  ASSERT_TRUE(list.ok) << list.json;
  EXPECT_EQ(
      list.json,
      R"([{"id":"s-uploaded","task":"Upload \"done\"","state":"Submitted","duration_ms":4000,)"
      R"("uploaded":true,"upload_failed":false},)"
      R"({"id":"s-mixed","task":"Task","state":"Submitted","duration_ms":3000,)"
      R"("uploaded":false,"upload_failed":true},)"
      R"({"id":"s-done","task":"Task","state":"Submitted","duration_ms":2000,)"
      R"("uploaded":false,"upload_failed":false},)"
      R"({"id":"s-recording","task":"Task","state":"Recording","duration_ms":1000,)"
      R"("uploaded":false,"upload_failed":false},)"
      R"({"id":"s-pending","task":"Task","state":"Submitted","duration_ms":500,)"
      R"("uploaded":false,"upload_failed":false}])");

  EXPECT_EQ(invoke(app_, "upload_status").json,
            R"({"sessions_uploaded":1,"sessions_pending":2,"sessions_failed":1,)"
            R"("files_pending":3,"files_failed":1})");
}

TEST_F(StatusTest, AListHeldByItsVersionIsNotSentAgainUntilItChanges) {
  add_session("s1", 200, "Submitted", false, "First");
  add_job("s1", "video.mp4", UploadStatus::Pending);
  add_session("s2", 100, "Submitted", true, "Second");

  const auto plain = invoke(app_, "list_sessions");
  const auto first = invoke(app_, "list_sessions", {{"since", ""}}).value();
  const std::string version = first["version"];
  EXPECT_EQ(version.size(), 16u);
  EXPECT_EQ(first["sessions"].dump(), plain.json);  // the rows as the plain answer gives them

  // Unchanged, also across other connections' commits that do not touch the list.
  EXPECT_EQ(invoke(app_, "list_sessions", {{"since", version}}).json,
            R"({"version":")" + version + R"(","sessions":null})");
  ASSERT_TRUE(store_->set_setting("ui.theme", "dark").has_value());
  EXPECT_EQ(invoke(app_, "list_sessions", {{"since", version}}).value()["sessions"], nullptr);
  // A caller holding another version, or none, gets the rows.
  EXPECT_EQ(invoke(app_, "list_sessions", {{"since", "0123456789abcdef"}}).value()["sessions"],
            first["sessions"]);
  EXPECT_EQ(invoke(app_, "list_sessions", {{"since", nullptr}}).json, plain.json);

  // A failed job changes a row; a new session adds one.
  const auto job = store_->claim_next_upload(2);
  ASSERT_TRUE(job && *job);
  ASSERT_TRUE(store_->fail_upload((*job)->id, "boom", 3).has_value());
  const auto failed = invoke(app_, "list_sessions", {{"since", version}}).value();
  EXPECT_NE(failed["version"], version);
  EXPECT_EQ(failed["sessions"][0]["upload_failed"], true);
  add_session("s3", 300, "Recording", false, "Third");
  const auto added = invoke(app_, "list_sessions", {{"since", failed["version"]}}).value();
  ASSERT_EQ(added["sessions"].size(), 3u);
  EXPECT_EQ(added["sessions"][0]["task"], "Third");

  EXPECT_EQ(invoke(app_, "list_sessions", {{"since", 7}}).error(),
            "invalid args `since` for command `list_sessions`: invalid type: number, expected a "
            "string");
}

TEST(ListingVersionTest, NamesTheRowsInTheirOrder) {
  const SessionSummary a{"a", "Task", "Submitted", 10, false, false};
  const SessionSummary b{"b", "Task", "Submitted", 10, false, false};
  const auto with = [](SessionSummary s, auto change) {
    change(s);
    return s;
  };
  const std::string base = listing_version({a, b});
  EXPECT_EQ(listing_version({a, b}), base);
  const std::vector<std::vector<SessionSummary>> others = {
      {},
      {a},
      {b, a},
      {a, with(b, [](auto& s) { s.task = "Task2"; })},
      {a, with(b, [](auto& s) { s.state = "Stopped"; })},
      {a, with(b, [](auto& s) { s.duration_ms = 11; })},
      {a, with(b, [](auto& s) { s.uploaded = true; })},
      {a, with(b, [](auto& s) { s.upload_failed = true; })},
      // The same bytes split differently between fields.
      {a, with(b,
               [](auto& s) {
                 s.id = "bT";
                 s.task = "ask";
               })},
  };
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_NE(listing_version(others[i]), base) << i;
  }
}

TEST_F(StatusTest, RetryRequeuesTheFailedJobsOnce) {
  add_session("s1", 1, "Submitted", false);
  add_job("s1", "video.mp4", UploadStatus::Failed);
  add_job("s1", "metadata.json", UploadStatus::Failed);
  add_job("s1", "events.jsonl", UploadStatus::Done);

  EXPECT_EQ(invoke(app_, "retry_failed_uploads", {{"sessionId", "s1"}}).json, "2");
  EXPECT_EQ(invoke(app_, "retry_failed_uploads", {{"sessionId", "s1"}}).json, "0");
  EXPECT_EQ(invoke(app_, "retry_failed_uploads", {{"sessionId", "no-such-session"}}).json, "0");
  EXPECT_EQ(store_->failed_uploads_for_session("s1").value(), 0);
  EXPECT_EQ(store_->unfinished_uploads_for_session("s1").value(), 2);
  EXPECT_EQ(invoke(app_, "list_sessions").value()[0]["upload_failed"], false);
}

TEST_F(StatusTest, TotalsTakeTheLow32BitsAndWrapAround) {
  constexpr std::int64_t k2To32 = std::int64_t{1} << 32;
  UploadTotals t;
  count_session(t, false, /*failed=*/k2To32 + 3, /*unfinished=*/k2To32 + 3 + k2To32 + 5);
  EXPECT_EQ(t, (UploadTotals{0, 1, 1, 5, 3}));

  t = UploadTotals{std::numeric_limits<std::uint32_t>::max(), 0, 0,
                   std::numeric_limits<std::uint32_t>::max() - 1, 0};
  count_session(t, true, 7, 7);  // uploaded: only counted, its jobs not looked at
  count_session(t, false, 0, 4);
  EXPECT_EQ(t, (UploadTotals{0, 1, 0, 2, 0}));

  t = UploadTotals{};
  count_session(t, false, 0, 0);  // no jobs: counts nowhere
  count_session(t, false, 2, 2);  // only failed jobs
  EXPECT_EQ(t, (UploadTotals{0, 0, 1, 0, 2}));
}

TEST_F(StatusTest, StoreErrorsArePassedOnWhole) {
  // A row the store cannot read fails the whole list, not just its own summary.
  add_session("s1", 2, "Submitted", false);
  add_session("s2", 1, "Submitted", false);
  exec_sql(db_path_, "UPDATE sessions SET os = 'beos' WHERE id = 's2'");
  EXPECT_EQ(invoke(app_, "list_sessions").error(), "corrupt data: unknown os \"beos\"");
  EXPECT_EQ(invoke(app_, "upload_status").error(), "corrupt data: unknown os \"beos\"");

  // A database that cannot be opened: every command of its own connection says so.
  store_.reset();
  std::filesystem::remove(db_path_);
  std::filesystem::create_directory(db_path_);
  const std::string open_error = "sqlite error: unable to open database file: " + db_path_.string();
  for (const auto& [command, args] : std::vector<std::pair<const char*, nlohmann::json>>{
           {"list_sessions", {}},
           {"upload_status", {}},
           {"retry_failed_uploads", {{"sessionId", "s1"}}},
           {"get_theme", {}},
           {"set_theme", {{"theme", "dark"}}}}) {
    EXPECT_EQ(invoke(app_, command, args.is_null() ? nlohmann::json::object() : args).error(),
              open_error)
        << command;
  }
}

TEST_F(StatusTest, TheStoredThemeIsReadBeforeStartWithoutCreatingADatabase) {
  const auto missing = tmp_.path() / "other.db";
  EXPECT_EQ(stored_theme(missing).value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(missing));

  EXPECT_EQ(stored_theme(db_path_).value(), std::nullopt);
  ASSERT_TRUE(invoke(app_, "set_theme", {{"theme", "dark"}}).ok);
  EXPECT_EQ(stored_theme(db_path_).value(), "dark");
  exec_sql(db_path_, "UPDATE settings SET value = '7' WHERE key = 'ui.theme'");
  EXPECT_NE(stored_theme(db_path_).error().find("serialization error"), std::string::npos);
}

TEST(ThemeSurfaceTest, IsThePagesCardColourAndWhitesForAnyOtherKey) {
  const std::vector<std::pair<std::optional<std::string>, qv_shell::Rgb>> cases = {
      {"cream", {0xff, 0xff, 0xf0}}, {"white", {0xff, 0xff, 0xff}},
      {"dark", {0x18, 0x18, 0x1d}},  {std::nullopt, {0xff, 0xff, 0xff}},
      {"Dark", {0xff, 0xff, 0xff}},  {" dark", {0xff, 0xff, 0xff}},
  };
  for (const auto& [key, colour] : cases) {
    EXPECT_EQ(theme_surface(key), colour) << key.value_or("(none)");
  }
}

TEST(InitialThemeScriptTest, NamesOnlyTheThreeKeys) {
  EXPECT_EQ(initial_theme_script("dark"),
            "Object.defineProperty(window, '__qvTheme', { value: 'dark' });");
  EXPECT_EQ(initial_theme_script("cream"),
            "Object.defineProperty(window, '__qvTheme', { value: 'cream' });");
  for (const std::optional<std::string>& key :
       {std::optional<std::string>{}, std::optional<std::string>{"Dark"},
        std::optional<std::string>{"dark'});alert(1);//"}, std::optional<std::string>{""}}) {
    EXPECT_EQ(initial_theme_script(key), std::nullopt) << key.value_or("(none)");
  }
}

}  // namespace
}  // namespace quen_lo_app_lib::commands::testing
