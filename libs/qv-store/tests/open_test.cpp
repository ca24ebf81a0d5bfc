// Opening, configuring and migrating a database file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_store/store.hpp"
#include "test_support.hpp"

namespace qv_store {
namespace {

using testing::db_path;
using testing::RawDb;
using testing::TempDir;

// The version-1 schema as an earlier release left it.
constexpr const char* kVersion1Schema =
    "CREATE TABLE user_profile (id TEXT PRIMARY KEY, email TEXT NOT NULL, name TEXT);"
    "CREATE TABLE sessions (id TEXT PRIMARY KEY, task_instruction TEXT NOT NULL,"
    " target_app TEXT, os TEXT NOT NULL, created_at_ms INTEGER NOT NULL, state TEXT NOT NULL,"
    " duration_ms INTEGER NOT NULL DEFAULT 0, uploaded INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

std::string schema_objects(const RawDb& db) {
  return db
      .value(
          "SELECT group_concat(type || ':' || name, ',') FROM (SELECT type, name FROM "
          "sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name)")
      .value_or("");
}

constexpr const char* kAllObjects =
    "index:idx_upload_jobs_claim,table:sessions,table:settings,table:upload_job_parts,"
    "table:upload_jobs,table:user_profile";

TEST(StoreOpen, FreshFileGetsEveryTableTheClaimIndexAndVersion2) {
  TempDir dir;
  auto store = Store::open(db_path(dir));
  ASSERT_TRUE(store) << store.error().to_string();

  RawDb db(db_path(dir));
  EXPECT_EQ(schema_objects(db), kAllObjects);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 2);
  EXPECT_EQ(db.value("SELECT group_concat(name, ',') FROM pragma_index_info("
                     "'idx_upload_jobs_claim')"),
            "status,next_attempt_ms");
  EXPECT_EQ(db.value("SELECT group_concat(\"table\" || '.' || \"to\" || ' ' || on_delete, ',') "
                     "FROM pragma_foreign_key_list('upload_job_parts')"),
            "upload_jobs.id CASCADE");
  // Rollback journal, not WAL: nothing sets a journal mode.
  EXPECT_EQ(db.value("PRAGMA journal_mode"), "delete");
}

TEST(StoreOpen, ForeignKeysAreEnforced) {
  TempDir dir;
  auto store = Store::open(db_path(dir));
  ASSERT_TRUE(store);
  auto recorded = store->record_uploaded_part(42, 1, "etag");
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(recorded.error().to_string(), "sqlite error: FOREIGN KEY constraint failed");
}

TEST(StoreOpen, Version1FileIsUpgradedKeepingItsRows) {
  TempDir dir;
  {
    RawDb db(db_path(dir));
    db.must(kVersion1Schema);
    db.must(
        "INSERT INTO sessions VALUES ('s1', 'task', NULL, 'macos', 5, 'Submitted', 10, 0);"
        "INSERT INTO user_profile VALUES ('u1', 'a@b.c', NULL);"
        "INSERT INTO settings VALUES ('ui.theme', '\"dark\"');"
        "PRAGMA user_version = 1;");
  }
  auto store = Store::open(db_path(dir));
  ASSERT_TRUE(store) << store.error().to_string();

  RawDb db(db_path(dir));
  EXPECT_EQ(schema_objects(db), kAllObjects);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 2);
  auto sessions = store->list_sessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().state, "Submitted");
  EXPECT_EQ(store->user_profile()->value().id, "u1");
  EXPECT_EQ(store->setting("ui.theme")->value(), "dark");
}

TEST(StoreOpen, VersionStartingPoints) {
  struct Case {
    const char* name;
    std::int64_t version;
    bool expect_tables;  // whether open creates the schema
  };
  for (const Case& c : {Case{"unversioned", 0, true}, Case{"negative", -7, true},
                        Case{"later release", 3, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      RawDb db(db_path(dir));
      db.must("CREATE TABLE zz_other (x); PRAGMA user_version = " + std::to_string(c.version));
    }
    auto store = Store::open(db_path(dir));
    ASSERT_TRUE(store) << store.error().to_string();
    RawDb db(db_path(dir));
    if (c.expect_tables) {
      EXPECT_EQ(schema_objects(db), std::string(kAllObjects) + ",table:zz_other");
      EXPECT_EQ(db.integer("PRAGMA user_version"), 2);
    } else {
      EXPECT_EQ(schema_objects(db), "table:zz_other");
      EXPECT_EQ(db.integer("PRAGMA user_version"), c.version);
    }
  }
}

TEST(StoreOpen, UnversionedFileWithTablesFailsAndIsLeftAsItWas) {
  TempDir dir;
  {
    RawDb db(db_path(dir));
    db.must(
        "CREATE TABLE user_profile (id TEXT PRIMARY KEY, email TEXT NOT NULL, name TEXT);"
        "INSERT INTO user_profile VALUES ('u1', 'a@b.c', 'A');");
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto store = Store::open(db_path(dir));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().to_string(), "sqlite error: table user_profile already exists");
  }
  RawDb db(db_path(dir));
  EXPECT_EQ(schema_objects(db), "table:user_profile");
  EXPECT_EQ(db.integer("SELECT count(*) FROM user_profile"), 1);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 0);
}

// A batch that fails part-way must not leave its earlier tables behind, or the file could
// never be opened again even after the cause is removed.
TEST(StoreOpen, BatchFailingPartWayLeavesNothingAndOpensOnceRepaired) {
  TempDir dir;
  {
    RawDb db(db_path(dir));
    db.must("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  }
  auto failed = Store::open(db_path(dir));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "sqlite error: table settings already exists");
  {
    RawDb db(db_path(dir));
    EXPECT_EQ(schema_objects(db), "table:settings");
    db.must("DROP TABLE settings");
  }
  auto store = Store::open(db_path(dir));
  ASSERT_TRUE(store) << store.error().to_string();
  RawDb db(db_path(dir));
  EXPECT_EQ(schema_objects(db), kAllObjects);
}

TEST(StoreOpen, SimultaneousFirstOpensMigrateOnce) {
  TempDir dir;
  constexpr int kOpeners = 8;
  std::vector<std::string> results(kOpeners);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kOpeners; ++i) {
      threads.emplace_back([&, i] {
        auto store = Store::open(db_path(dir));
        results[i] = store ? "ok" : store.error().to_string();
      });
    }
  }
  for (const auto& result : results) EXPECT_EQ(result, "ok");
  RawDb db(db_path(dir));
  EXPECT_EQ(schema_objects(db), kAllObjects);
}

TEST(StoreOpen, BadPathsFailWithoutTouchingAnything) {
  TempDir dir;
  {
    const auto missing = dir.path() / "no-such-dir" / "quen-lo.db";
    auto store = Store::open(missing);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), StoreError::Kind::Sqlite);
    EXPECT_EQ(store.error().to_string(),
              "sqlite error: unable to open database file: " + missing.string());
  }
  {
    const std::string with_nul = (dir.path() / "a").string() + std::string(1, '\0') + "b.db";
    auto store = Store::open(std::filesystem::path(with_nul));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), StoreError::Kind::Sqlite);
    EXPECT_NE(store.error().to_string().find("NUL"), std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StoreOpen, FileThatIsNotADatabaseIsRefusedAndKept) {
  TempDir dir;
  const std::string content(8192, 'x');
  { std::ofstream(db_path(dir), std::ios::binary) << content; }

  auto store = Store::open(db_path(dir));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().to_string(), "sqlite error: file is not a database");

  EXPECT_EQ(qv_support::testing::read_file(db_path(dir)), content);
}

TEST(StoreIntegrity, SoundFilePassesAndOneCutShortFailsWithoutBeingWritten) {
  TempDir dir;
  {
    auto store = Store::open(db_path(dir));
    ASSERT_TRUE(store);
    for (int i = 0; i < 200; ++i) {
      SessionRecord record;
      record.id = "session-" + std::to_string(i);
      record.task_instruction = std::string(400, static_cast<char>('a' + i % 26));
      record.state = "Submitted";
      ASSERT_TRUE(store->upsert_session(record));
    }
    EXPECT_TRUE(store->check_integrity());
  }
  const std::string whole = qv_support::testing::read_file(db_path(dir));
  ASSERT_GT(whole.size(), 16384u);
  const std::string cut = whole.substr(0, whole.size() / 2);
  { std::ofstream(db_path(dir), std::ios::binary | std::ios::trunc) << cut; }

  auto store = Store::open(db_path(dir));
  if (store) {
    auto checked = store->check_integrity();
    ASSERT_FALSE(checked);
    EXPECT_FALSE(checked.error().to_string().empty());
  }
  EXPECT_EQ(qv_support::testing::read_file(db_path(dir)), cut);
}

TEST(StoreDataVersion, MovesOnAnotherConnectionsCommitOnly) {
  TempDir dir;
  auto reader = Store::open(db_path(dir));
  auto writer = Store::open(db_path(dir));
  ASSERT_TRUE(reader && writer);
  const auto first = reader->data_version();
  ASSERT_TRUE(first);
  EXPECT_EQ(reader->data_version().value(), *first);  // nothing committed meanwhile

  SessionRecord record;
  record.id = "s1";
  record.state = "Submitted";
  ASSERT_TRUE(writer->upsert_session(record));
  const auto after_write = reader->data_version();
  ASSERT_TRUE(after_write);
  EXPECT_NE(*after_write, *first);

  // The reader's own commits leave its number alone.
  record.id = "s2";
  ASSERT_TRUE(reader->upsert_session(record));
  EXPECT_EQ(reader->data_version().value(), *after_write);
}

}  // namespace
}  // namespace qv_store
