// Sessions, the user profile and settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_store/store.hpp"
#include "test_support.hpp"

namespace qv_store {
namespace {

using qv_schema::metadata::Os;
using qv_schema::user::UserProfile;
class StoreRows : public testing::StoreTest {
 protected:
  static SessionRecord session(std::string id, std::int64_t created_at_ms) {
    return SessionRecord{std::move(id), "task",      "Safari", Os::Macos,
                         created_at_ms, "Recording", 0,        false};
  }
};

TEST_F(StoreRows, UpsertReplacesTheWholeRow) {
  ASSERT_TRUE(store().upsert_session(session("s1", 1000)));
  SessionRecord second{"s1", "renamed", std::nullopt, Os::Linux, 1000, "Submitted", 1234, true};
  ASSERT_TRUE(store().upsert_session(second));

  auto listed = store().list_sessions();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), second);
  EXPECT_EQ(raw().value("SELECT target_app FROM sessions"), std::nullopt);
  EXPECT_EQ(raw().value("SELECT os FROM sessions"), "linux");

  // A later upsert carrying false sets uploaded back.
  second.uploaded = false;
  ASSERT_TRUE(store().upsert_session(second));
  EXPECT_FALSE(store().list_sessions()->front().uploaded);
}

TEST_F(StoreRows, ListIsNewestFirstAndEmptyWhenNoSessions) {
  EXPECT_TRUE(store().list_sessions()->empty());
  for (auto [id, at] : {std::pair{"a", 1000}, {"c", 3000}, {"b", 2000}}) {
    ASSERT_TRUE(store().upsert_session(session(id, at)));
  }
  auto listed = store().list_sessions();
  ASSERT_TRUE(listed);
  std::vector<std::int64_t> times;
  for (const auto& s : *listed) times.push_back(s.created_at_ms);
  EXPECT_EQ(times, (std::vector<std::int64_t>{3000, 2000, 1000}));
}

TEST_F(StoreRows, EmptyTextsAreStoredAsTextNotNull) {
  SessionRecord blank{"", "", std::string(), Os::Windows, 1, "", 0, false};
  ASSERT_TRUE(store().upsert_session(blank));
  EXPECT_EQ(raw().integer("SELECT count(*) FROM sessions WHERE target_app = ''"), 1);
  EXPECT_EQ(store().list_sessions()->front(), blank);
}

TEST_F(StoreRows, UploadedReadsAnyNonZeroAsTrueAndMarkingAnUnknownIdIsFine) {
  ASSERT_TRUE(store().upsert_session(session("s1", 1)));
  raw().must("UPDATE sessions SET uploaded = 7");
  EXPECT_TRUE(store().list_sessions()->front().uploaded);

  ASSERT_TRUE(store().upsert_session(session("s2", 2)));
  ASSERT_TRUE(store().mark_session_uploaded("s2"));
  ASSERT_TRUE(store().mark_session_uploaded("no-such-session"));
  EXPECT_EQ(raw().integer("SELECT uploaded FROM sessions WHERE id = 's2'"), 1);
  EXPECT_EQ(raw().integer("SELECT count(*) FROM sessions"), 2);
}

TEST_F(StoreRows, UnknownOsFailsTheWholeListing) {
  struct Case {
    const char* stored;
    const char* text;
  };
  for (const Case& c :
       {Case{"Macos", "corrupt data: unknown os \"Macos\""},
        Case{"beos", "corrupt data: unknown os \"beos\""},
        Case{"mac\\nos\t\"x\"", "corrupt data: unknown os \"mac\\\\nos\\t\\\"x\\\"\""},
        Case{"", "corrupt data: unknown os \"\""}}) {
    SCOPED_TRACE(c.stored);
    raw().must("DELETE FROM sessions");
    ASSERT_TRUE(store().upsert_session(session("good-newer", 9000)));
    ASSERT_TRUE(store().upsert_session(session("bad", 1)));
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw().get(), "UPDATE sessions SET os = ?1 WHERE id = 'bad'", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, c.stored, -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);

    auto listed = store().list_sessions();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), StoreError::Kind::Corrupt);
    EXPECT_EQ(listed.error().to_string(), c.text);
  }
}

TEST_F(StoreRows, ColumnsOfTheWrongStorageClassFailTheRead) {
  struct Case {
    const char* assignment;
    const char* message;
  };
  for (const Case& c : {
           Case{"created_at_ms = 1.5",
                "sqlite error: column 4 holds real where integer was expected"},
           Case{"duration_ms = 'ten'",
                "sqlite error: column 6 holds text where integer was expected"},
           Case{"task_instruction = X'41'",
                "sqlite error: column 1 holds blob where text was expected"},
           Case{"target_app = X'41'", "sqlite error: column 2 holds blob where text was expected"},
           Case{"state = CAST(X'C328' AS TEXT)",
                "sqlite error: column 5 holds text that is not valid UTF-8"},
       }) {
    SCOPED_TRACE(c.assignment);
    raw().must("DELETE FROM sessions");
    ASSERT_TRUE(store().upsert_session(session("s1", 1)));
    raw().must(std::string("UPDATE sessions SET ") + c.assignment);
    auto listed = store().list_sessions();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), StoreError::Kind::Sqlite);
    EXPECT_EQ(listed.error().to_string(), c.message);
  }
}

TEST_F(StoreRows, ProfileIsReplacedWholeAndReadsBackExactly) {
  EXPECT_EQ(store().user_profile().value(), std::nullopt);

  const UserProfile first{"u1", "one@example.com", "One"};
  const UserProfile second{"u2", "two@example.com", std::nullopt};
  ASSERT_TRUE(store().set_user_profile(first));
  ASSERT_TRUE(store().set_user_profile(second));
  EXPECT_EQ(store().user_profile().value(), second);
  EXPECT_EQ(raw().integer("SELECT count(*) FROM user_profile"), 1);
  EXPECT_EQ(raw().integer("SELECT count(*) FROM user_profile WHERE name IS NULL"), 1);

  const UserProfile empty_name{"u3", "three@example.com", ""};
  ASSERT_TRUE(store().set_user_profile(empty_name));
  EXPECT_EQ(store().user_profile().value(), empty_name);
}

TEST_F(StoreRows, FailedProfileReplacementKeepsThePreviousProfile) {
  const UserProfile kept{"u1", "one@example.com", "One"};
  ASSERT_TRUE(store().set_user_profile(kept));
  // Rejecting the insert makes the replacement fail after its delete.
  raw().must(
      "CREATE TRIGGER refuse BEFORE INSERT ON user_profile WHEN NEW.id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto replaced = store().set_user_profile({"bad", "x@y.z", std::nullopt});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().to_string(), "sqlite error: refused");
  EXPECT_EQ(store().user_profile().value(), kept);
  // Nothing left open: the next write goes through.
  EXPECT_TRUE(store().set_user_profile({"u2", "b@c.d", std::nullopt}));
}

TEST_F(StoreRows, SettingsRoundTripAsJsonStrings) {
  EXPECT_EQ(store().setting("ui.theme").value(), std::nullopt);
  ASSERT_TRUE(store().set_setting("ui.theme", "cream"));
  EXPECT_EQ(store().setting("ui.theme").value(), "cream");
  EXPECT_EQ(raw().value("SELECT value FROM settings WHERE key = 'ui.theme'"), "\"cream\"");

  ASSERT_TRUE(store().set_setting("ui.theme", "dark"));
  EXPECT_EQ(raw().value("SELECT value FROM settings WHERE key = 'ui.theme'"), "\"dark\"");

  const std::string awkward = "a \"quoted\"\nline\\ with é and \x01";
  ASSERT_TRUE(store().set_setting("k", awkward));
  EXPECT_EQ(store().setting("k").value(), awkward);
  ASSERT_TRUE(store().set_setting("", ""));
  EXPECT_EQ(store().setting("").value(), "");
}

TEST_F(StoreRows, StoredSettingsThatAreNotJsonStringsFail) {
  struct Case {
    const char* value_sql;
    StoreError::Kind kind;
  };
  for (const Case& c :
       {Case{"'cream'", StoreError::Kind::Json}, Case{"'5'", StoreError::Kind::Json},
        Case{"'\"a\" \"b\"'", StoreError::Kind::Json},
        Case{"'\"unterminated'", StoreError::Kind::Json},
        // A byte-order mark is not JSON whitespace.
        Case{"CAST(X'EFBBBF226122' AS TEXT)", StoreError::Kind::Json},
        Case{"X'226122'", StoreError::Kind::Sqlite}}) {
    SCOPED_TRACE(c.value_sql);
    raw().must(std::string("INSERT OR REPLACE INTO settings VALUES ('k', ") + c.value_sql + ")");
    auto read = store().setting("k");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), c.kind);
    if (c.kind == StoreError::Kind::Json) {
      EXPECT_TRUE(read.error().to_string().starts_with("serialization error: "))
          << read.error().to_string();
    }
  }
  // JSON whitespace around the string is fine.
  raw().must("INSERT OR REPLACE INTO settings VALUES ('k', ' \"spaced\"\n')");
  EXPECT_EQ(store().setting("k").value(), "spaced");
}

TEST_F(StoreRows, SettingTextThatIsNotUtf8IsRefusedBeforeWriting) {
  auto stored = store().set_setting("k", "\xff");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), StoreError::Kind::Json);
  EXPECT_EQ(raw().integer("SELECT count(*) FROM settings"), 0);
}

}  // namespace
}  // namespace qv_store
