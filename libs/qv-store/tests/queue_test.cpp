// The upload job queue: enqueue, claim order, settling, re-queueing and counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qv_store/store.hpp"
#include "test_support.hpp"

namespace qv_store {
namespace {

using testing::db_path;
using testing::RawDb;
using testing::TempDir;

class StoreQueue : public testing::StoreTest {
 protected:
  static NewUpload upload(std::string session, std::string file) {
    return NewUpload{
        session, file, "sessions/u/" + session + "/" + file, "/data/" + session + "/" + file,
        100,     10};
  }

  std::int64_t enqueue(std::string session, std::string file, std::int64_t now = 1000) {
    auto id = store().enqueue_upload(upload(std::move(session), std::move(file)), now);
    EXPECT_TRUE(id) << id.error().to_string();
    return id.value_or(-1);
  }

  std::optional<UploadJob> claim(std::int64_t now) {
    auto job = store().claim_next_upload(now);
    EXPECT_TRUE(job) << job.error().to_string();
    EXPECT_TRUE(sqlite3_get_autocommit(raw().get()));
    return job.value_or(std::nullopt);
  }

  std::string column(std::int64_t id, const std::string& name) {
    return raw()
        .value("SELECT quote(" + name + ") FROM upload_jobs WHERE id = " + std::to_string(id))
        .value_or("<no row>");
  }
};

TEST_F(StoreQueue, EnqueueInsertsAFreshPendingJob) {
  const auto id = enqueue("s1", "video.mp4", 1234);
  EXPECT_EQ(raw().value("SELECT session_id || '|' || file_name || '|' || key || '|' || local_path "
                        "|| '|' || total_bytes || '|' || part_size || '|' || status || '|' || "
                        "attempts || '|' || next_attempt_ms || '|' || created_at_ms || '|' || "
                        "updated_at_ms || '|' || quote(upload_id) || '|' || quote(last_error) "
                        "FROM upload_jobs WHERE id = " +
                        std::to_string(id)),
            "s1|video.mp4|sessions/u/s1/video.mp4|/data/s1/video.mp4|100|10|pending|0|0|1234|"
            "1234|NULL|NULL");
  raw().expect_no_lock_held();
}

TEST_F(StoreQueue, EnqueueingAnExistingFileReturnsItsIdAndChangesNothing) {
  const auto id = enqueue("s1", "video.mp4", 1000);
  const auto row = [&] {
    return raw().value(
        "SELECT group_concat(quote(x), ',') FROM (SELECT key AS x FROM upload_jobs "
        "UNION ALL SELECT status FROM upload_jobs UNION ALL SELECT updated_at_ms "
        "FROM upload_jobs UNION ALL SELECT total_bytes FROM upload_jobs)");
  };
  for (auto settle : {0, 1, 2}) {
    SCOPED_TRACE(settle);
    if (settle == 1) {
      ASSERT_TRUE(store().mark_upload_done(id, 1500));
    } else if (settle == 2) {
      ASSERT_TRUE(store().fail_upload(id, "boom", 1600));
    }
    const auto before = row();
    NewUpload different{"s1", "video.mp4", "other-key", "/other", 999, 99};
    auto again = store().enqueue_upload(different, 2000);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, id);
    EXPECT_EQ(row(), before);
  }
  EXPECT_EQ(raw().integer("SELECT count(*) FROM upload_jobs"), 1);
  // Same file name under another session is another job.
  EXPECT_NE(enqueue("s2", "video.mp4"), id);
}

TEST_F(StoreQueue, EmptyTextsAreEnqueuedNotDropped) {
  auto id = store().enqueue_upload(NewUpload{"s1", "", "", "", 0, 0}, 1);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(raw().integer("SELECT count(*) FROM upload_jobs WHERE file_name = '' AND key = ''"), 1);
}

TEST_F(StoreQueue, TextThatIsNotUtf8IsRefusedSoItCannotBlockTheQueue) {
  auto id = store().enqueue_upload(NewUpload{"s1", "f", "k", "/bad\xff/path", 1, 1}, 1);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(raw().integer("SELECT count(*) FROM upload_jobs"), 0);
  raw().expect_no_lock_held();
}

TEST_F(StoreQueue, BatchEnqueueReturnsIdsInOrderIncludingExistingJobs) {
  const auto existing = enqueue("s1", "b", 500);
  const std::vector<NewUpload> batch{upload("s1", "a"), upload("s1", "b"), upload("s1", "c"),
                                     upload("s1", "a")};
  auto ids = store().enqueue_uploads(batch, 2000);
  ASSERT_TRUE(ids) << ids.error().to_string();
  ASSERT_EQ(ids->size(), 4u);
  EXPECT_EQ((*ids)[1], existing);
  EXPECT_EQ((*ids)[3], (*ids)[0]);  // a repeat within the batch is the same job
  EXPECT_NE((*ids)[0], (*ids)[2]);
  EXPECT_EQ(raw().integer("SELECT count(*) FROM upload_jobs"), 3);
  EXPECT_EQ(column((*ids)[0], "status"), "'pending'");
  EXPECT_EQ(column((*ids)[0], "created_at_ms"), "2000");
  EXPECT_EQ(column((*ids)[0], "updated_at_ms"), "2000");
  EXPECT_EQ(column((*ids)[0], "key"), "'sessions/u/s1/a'");
  EXPECT_EQ(column(existing, "updated_at_ms"), "500");
  EXPECT_EQ(store().enqueue_uploads({}, 1).value(), std::vector<std::int64_t>{});
  raw().expect_no_lock_held();
}

TEST_F(StoreQueue, BatchEnqueueIsAllOrNothing) {
  const std::vector<NewUpload> batch{upload("s1", "a"), NewUpload{"s1", "b", "k", "/bad\xff", 1, 1},
                                     upload("s1", "c")};
  auto ids = store().enqueue_uploads(batch, 2000);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(raw().integer("SELECT count(*) FROM upload_jobs"), 0);
  raw().expect_no_lock_held();

  // A database error from SQLite itself rolls back the rows before it too.
  raw().must(
      "CREATE TRIGGER refuse_c BEFORE INSERT ON upload_jobs WHEN NEW.file_name = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ids = store().enqueue_uploads(std::vector<NewUpload>{upload("s1", "a"), upload("s1", "c")}, 1);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().to_string(), "sqlite error: refused");
  EXPECT_EQ(raw().integer("SELECT count(*) FROM upload_jobs"), 0);
  raw().expect_no_lock_held();
}

TEST_F(StoreQueue, ForgetUploadClearsTheUploadIdAndOnlyThatJobsParts) {
  const auto id = enqueue("s", "f", 1000);
  const auto other = enqueue("s", "g", 1000);
  ASSERT_TRUE(claim(1000));
  ASSERT_TRUE(store().defer_upload(id, "http 500", 1000, 1100));
  for (auto job : {id, other}) {
    ASSERT_TRUE(store().set_upload_id(job, "up", 1200));
    ASSERT_TRUE(store().record_uploaded_part(job, 1, "e1"));
    ASSERT_TRUE(store().record_uploaded_part(job, 2, "e2"));
  }

  ASSERT_TRUE(store().forget_upload(id, 3000));
  EXPECT_EQ(column(id, "upload_id"), "NULL");
  EXPECT_EQ(column(id, "updated_at_ms"), "3000");
  EXPECT_EQ(store().uploaded_parts(id).value(), std::vector<UploadedPart>{});
  // Status, attempts and the last error stay for the worker's own settling.
  EXPECT_EQ(column(id, "status"), "'pending'");
  EXPECT_EQ(column(id, "attempts"), "1");
  EXPECT_EQ(column(id, "last_error"), "'http 500'");
  EXPECT_EQ(column(other, "upload_id"), "'up'");
  EXPECT_EQ(store().uploaded_parts(other).value().size(), 2u);
  raw().expect_no_lock_held();

  EXPECT_TRUE(store().forget_upload(999, 4000));
  EXPECT_EQ(raw().integer("SELECT count(*) FROM upload_jobs WHERE updated_at_ms = 4000"), 0);
}

TEST_F(StoreQueue, ForgetUploadThatFailsKeepsTheUploadId) {
  const auto id = enqueue("s", "f", 1000);
  ASSERT_TRUE(store().set_upload_id(id, "up", 1200));
  ASSERT_TRUE(store().record_uploaded_part(id, 1, "e1"));
  raw().must(
      "CREATE TRIGGER keep_parts BEFORE DELETE ON upload_job_parts "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto forgot = store().forget_upload(id, 3000);
  ASSERT_FALSE(forgot);
  EXPECT_EQ(forgot.error().to_string(), "sqlite error: kept");
  EXPECT_EQ(column(id, "upload_id"), "'up'");
  EXPECT_EQ(column(id, "updated_at_ms"), "1200");
  EXPECT_EQ(store().uploaded_parts(id).value().size(), 1u);
  raw().expect_no_lock_held();
}

TEST_F(StoreQueue, ClaimOnAnEmptyQueueReturnsNothingAndHoldsNoLock) {
  EXPECT_EQ(claim(5000), std::nullopt);
  raw().expect_no_lock_held();
}

TEST_F(StoreQueue, ClaimTakesTheEarliestDueJobThenTheLowestId) {
  const auto a = enqueue("s", "a");
  const auto b = enqueue("s", "b");
  const auto c = enqueue("s", "c");
  const auto d = enqueue("s", "d");
  // Backoff times: a at 3000, b at 2000, c at 2000, d beyond now.
  ASSERT_TRUE(store().defer_upload(a, "e", 3000, 100));
  ASSERT_TRUE(store().defer_upload(b, "e", 2000, 100));
  ASSERT_TRUE(store().defer_upload(c, "e", 2000, 100));
  ASSERT_TRUE(store().defer_upload(d, "e", 3001, 100));
  const auto fresh = enqueue("s", "fresh");  // due at once (next attempt 0)

  EXPECT_EQ(claim(1999)->id, fresh);
  EXPECT_EQ(claim(1999), std::nullopt);  // nothing else due yet
  EXPECT_EQ(claim(3000)->id, b);
  EXPECT_EQ(claim(3000)->id, c);
  EXPECT_EQ(claim(3000)->id, a);  // next_attempt_ms equal to now is due
  EXPECT_EQ(claim(3000), std::nullopt);
  EXPECT_EQ(claim(3001)->id, d);
}

TEST_F(StoreQueue, ClaimedJobIsUploadingWithItsStoredValues) {
  const auto id = enqueue("s1", "video.mp4", 1000);
  ASSERT_TRUE(store().set_upload_id(id, "up-1", 1100));
  ASSERT_TRUE(store().defer_upload(id, "first failure", 1500, 1200));

  auto job = claim(1600);
  ASSERT_TRUE(job);
  EXPECT_EQ(*job, (UploadJob{id, "s1", "video.mp4", "sessions/u/s1/video.mp4", "/data/s1/video.mp4",
                             100, 10, "up-1", UploadStatus::Uploading, 1, "first failure", 1500}));
  EXPECT_EQ(column(id, "status"), "'uploading'");
  EXPECT_EQ(column(id, "updated_at_ms"), "1600");
  EXPECT_EQ(column(id, "attempts"), "1");
  EXPECT_EQ(claim(1600), std::nullopt);
}

TEST_F(StoreQueue, SettlingOperationsChangeTheirColumns) {
  const auto id = enqueue("s", "f", 1000);
  ASSERT_TRUE(claim(1000));
  raw().must("UPDATE upload_jobs SET attempts = 3");

  ASSERT_TRUE(store().defer_upload(id, "http 500", 9000, 2000));
  EXPECT_EQ(column(id, "status"), "'pending'");
  EXPECT_EQ(column(id, "attempts"), "4");
  EXPECT_EQ(column(id, "last_error"), "'http 500'");
  EXPECT_EQ(column(id, "next_attempt_ms"), "9000");
  EXPECT_EQ(column(id, "updated_at_ms"), "2000");
  EXPECT_EQ(claim(8999), std::nullopt);

  ASSERT_TRUE(claim(9000));
  ASSERT_TRUE(store().fail_upload(id, "gave up", 9500));
  EXPECT_EQ(column(id, "status"), "'failed'");
  EXPECT_EQ(column(id, "attempts"), "5");
  EXPECT_EQ(column(id, "last_error"), "'gave up'");
  EXPECT_EQ(column(id, "next_attempt_ms"), "9000");
  EXPECT_EQ(claim(1'000'000), std::nullopt);  // failed jobs wait for a retry

  ASSERT_TRUE(store().set_upload_id(id, "up-9", 9600));
  EXPECT_EQ(column(id, "upload_id"), "'up-9'");
  EXPECT_EQ(column(id, "updated_at_ms"), "9600");

  raw().must("UPDATE upload_jobs SET status = 'uploading'");
  ASSERT_TRUE(store().mark_upload_done(id, 9700));
  EXPECT_EQ(column(id, "status"), "'done'");
  EXPECT_EQ(column(id, "last_error"), "NULL");
  EXPECT_EQ(column(id, "attempts"), "5");
  EXPECT_EQ(column(id, "updated_at_ms"), "9700");
}

TEST_F(StoreQueue, SettlingAnUnknownJobChangesNothing) {
  enqueue("s", "f", 1000);
  const auto before = raw().value(
      "SELECT group_concat(quote(status) || updated_at_ms) FROM "
      "upload_jobs");
  EXPECT_TRUE(store().mark_upload_done(999, 5));
  EXPECT_TRUE(store().defer_upload(999, "e", 5, 5));
  EXPECT_TRUE(store().fail_upload(999, "e", 5));
  EXPECT_TRUE(store().set_upload_id(999, "u", 5));
  EXPECT_EQ(raw().value("SELECT group_concat(quote(status) || updated_at_ms) FROM upload_jobs"),
            before);
}

TEST_F(StoreQueue, RetryResetsOnlyTheSessionsFailedJobsKeepingUploadIdAndParts) {
  const auto f1 = enqueue("s1", "a");
  const auto f2 = enqueue("s1", "b");
  const auto done = enqueue("s1", "c");
  const auto other = enqueue("s2", "a");
  ASSERT_TRUE(store().set_upload_id(f1, "up-a", 1100));
  ASSERT_TRUE(store().record_uploaded_part(f1, 1, "etag-1"));
  for (auto id : {f1, f2, other}) ASSERT_TRUE(store().fail_upload(id, "boom", 1200));
  ASSERT_TRUE(store().defer_upload(f2, "boom", 7000, 1300));  // attempts 2, then failed again
  ASSERT_TRUE(store().fail_upload(f2, "boom", 1400));
  ASSERT_TRUE(store().mark_upload_done(done, 1500));
  EXPECT_EQ(store().failed_uploads_for_session("s1").value(), 2);

  auto reset = store().retry_failed_for_session("s1");
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, 2u);
  for (auto id : {f1, f2}) {
    EXPECT_EQ(column(id, "status"), "'pending'");
    EXPECT_EQ(column(id, "attempts"), "0");
    EXPECT_EQ(column(id, "last_error"), "NULL");
    EXPECT_EQ(column(id, "next_attempt_ms"), "0");
  }
  EXPECT_EQ(column(f1, "updated_at_ms"), "1200");
  EXPECT_EQ(column(f2, "updated_at_ms"), "1400");
  EXPECT_EQ(column(f1, "upload_id"), "'up-a'");
  EXPECT_EQ(store().uploaded_parts(f1).value(), (std::vector<UploadedPart>{{1, "etag-1"}}));
  EXPECT_EQ(column(done, "status"), "'done'");
  EXPECT_EQ(column(other, "status"), "'failed'");
  EXPECT_EQ(store().retry_failed_for_session("s1").value(), 0u);
  EXPECT_EQ(store().failed_uploads_for_session("s1").value(), 0);
  EXPECT_EQ(store().failed_uploads_for_session("s2").value(), 1);
}

TEST_F(StoreQueue, RequeueMovesEveryUploadingJobBackKeepingItsDueTime) {
  EXPECT_EQ(store().requeue_stuck_uploads(100).value(), 0u);
  const auto a = enqueue("s1", "a");
  const auto b = enqueue("s2", "b");
  enqueue("s3", "c");
  ASSERT_TRUE(claim(1000));
  ASSERT_TRUE(claim(1000));
  raw().must("UPDATE upload_jobs SET next_attempt_ms = 500 WHERE id = " + std::to_string(b));

  EXPECT_EQ(store().requeue_stuck_uploads(4000).value(), 2u);
  for (auto id : {a, b}) {
    EXPECT_EQ(column(id, "status"), "'pending'");
    EXPECT_EQ(column(id, "updated_at_ms"), "4000");
  }
  EXPECT_EQ(column(b, "next_attempt_ms"), "500");
  EXPECT_EQ(store().requeue_stuck_uploads(5000).value(), 0u);
  EXPECT_EQ(claim(1000)->id, a);  // due at once again
}

TEST_F(StoreQueue, CountsAndCompletedPaths) {
  const auto a = enqueue("s1", "a");
  const auto b = enqueue("s1", "b");
  const auto c = enqueue("s1", "c");
  const auto d = enqueue("s1", "d");
  EXPECT_EQ(store().unfinished_uploads_for_session("s1").value(), 4);
  EXPECT_EQ(store().unfinished_uploads_for_session("none").value(), 0);
  EXPECT_EQ(store().failed_uploads_for_session("none").value(), 0);
  EXPECT_TRUE(store().completed_upload_paths("s1")->empty());

  ASSERT_TRUE(claim(1000));                     // a uploading
  ASSERT_TRUE(store().fail_upload(b, "x", 1));  // b failed
  ASSERT_TRUE(store().mark_upload_done(d, 1));  // done out of id order
  ASSERT_TRUE(store().mark_upload_done(c, 1));
  EXPECT_EQ(store().unfinished_uploads_for_session("s1").value(), 2);  // a and b
  EXPECT_EQ(store().failed_uploads_for_session("s1").value(), 1);
  EXPECT_EQ(store().completed_upload_paths("s1").value(),
            (std::vector<CompletedUpload>{{"c", "/data/s1/c"}, {"d", "/data/s1/d"}}));

  ASSERT_TRUE(store().mark_upload_done(a, 1));
  ASSERT_TRUE(store().retry_failed_for_session("s1"));
  ASSERT_TRUE(claim(1000));
  ASSERT_TRUE(store().mark_upload_done(b, 1));
  EXPECT_EQ(store().unfinished_uploads_for_session("s1").value(), 0);
  EXPECT_EQ(store().completed_upload_paths("s1")->size(), 4u);
}

TEST_F(StoreQueue, CountsBySessionEqualThePerSessionCounts) {
  // Each session's jobs brought to these statuses, in enqueue order.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"no-jobs", ""},         {"pending", "p"},
      {"uploading", "u"},      {"done", "dd"},
      {"failed", "f"},         {"failed-twice", "ff"},
      {"every-state", "pudf"}, {"done-failed", "df"},
      {"deferred", "e"},       {"uploading-pending", "up"},
  };
  std::int64_t now = 1000;
  for (const auto& [session, statuses] : table) {
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      const auto id = enqueue(session, std::string(1, statuses[i]) + std::to_string(i), now);
      switch (statuses[i]) {
        case 'u':  // the only due job: every pending job before it waits for later
          ASSERT_EQ(claim(now).value().id, id);
          break;
        case 'd':
          ASSERT_TRUE(store().mark_upload_done(id, now));
          break;
        case 'f':
          ASSERT_TRUE(store().fail_upload(id, "x", now));
          break;
        case 'e':
          ASSERT_TRUE(store().defer_upload(id, "later", now + 60'000, now));
          break;
        default:
          break;
      }
      // Keeps the pending jobs enqueued so far from being due at the next claim.
      if (statuses[i] == 'p') {
        ASSERT_TRUE(store().defer_upload(id, "wait", now + 60'000, now));
      }
    }
    now += 1;
  }

  const auto grouped = store().upload_counts_by_session();
  ASSERT_TRUE(grouped) << grouped.error().to_string();
  std::vector<SessionUploadCounts> expected;
  for (const auto& [session, statuses] : table) {
    const auto failed = store().failed_uploads_for_session(session);
    const auto unfinished = store().unfinished_uploads_for_session(session);
    ASSERT_TRUE(failed && unfinished);
    if (statuses.empty()) {
      EXPECT_EQ(*failed, 0);
      EXPECT_EQ(*unfinished, 0);
      continue;  // a session without jobs has no row
    }
    expected.push_back({session, *failed, *unfinished});
  }
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
  EXPECT_EQ(*grouped, expected);
  // Spot checks that the per-session answers are the intended ones.
  const auto of = [&](std::string_view id) {
    return *std::find_if(grouped->begin(), grouped->end(),
                         [&](const auto& c) { return c.session_id == id; });
  };
  EXPECT_EQ(of("every-state"), (SessionUploadCounts{"every-state", 1, 3}));
  EXPECT_EQ(of("done"), (SessionUploadCounts{"done", 0, 0}));
  EXPECT_EQ(of("failed-twice"), (SessionUploadCounts{"failed-twice", 2, 2}));
}

TEST_F(StoreQueue, FinishedUnsettledSessionsHaveJobsAllDoneAndAreNotMarked) {
  for (const char* id : {"all-done", "marked", "one-failed", "one-pending", "no-jobs"}) {
    ASSERT_TRUE(store().upsert_session(SessionRecord{
        id, "task", std::nullopt, qv_schema::metadata::Os::Linux, 1, "Submitted", 0, false}));
  }
  const auto done = [&](const std::string& session, const std::string& file) {
    const auto id = enqueue(session, file);
    ASSERT_TRUE(store().mark_upload_done(id, 1));
  };
  done("all-done", "a");
  done("all-done", "b");
  done("marked", "a");
  ASSERT_TRUE(store().mark_session_uploaded("marked"));
  done("one-failed", "a");
  ASSERT_TRUE(store().fail_upload(enqueue("one-failed", "b"), "x", 1));
  done("one-pending", "a");
  enqueue("one-pending", "b");
  done("no-session-row", "a");

  EXPECT_EQ(store().finished_unsettled_sessions().value(), std::vector<std::string>{"all-done"});
  ASSERT_TRUE(store().mark_session_uploaded("all-done"));
  EXPECT_EQ(store().finished_unsettled_sessions().value(), std::vector<std::string>{});
}

TEST_F(StoreQueue, PartsListInPartOrderAndReplaceTheirTag) {
  const auto id = enqueue("s", "f");
  ASSERT_TRUE(store().record_uploaded_part(id, 2, "two"));
  ASSERT_TRUE(store().record_uploaded_part(id, 1, "one"));
  ASSERT_TRUE(store().record_uploaded_part(id, 1, "one-again"));
  ASSERT_TRUE(store().record_uploaded_part(id, UINT32_MAX, "last"));
  EXPECT_EQ(store().uploaded_parts(id).value(),
            (std::vector<UploadedPart>{{1, "one-again"}, {2, "two"}, {UINT32_MAX, "last"}}));
  EXPECT_EQ(raw().value("SELECT part_number FROM upload_job_parts WHERE etag = 'last'"),
            "4294967295");
  EXPECT_TRUE(store().uploaded_parts(id + 1)->empty());

  auto orphan = store().record_uploaded_part(id + 1, 1, "x");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), StoreError::Kind::Sqlite);
}

TEST_F(StoreQueue, StoredPartNumbersOutsideTheirRangeFail) {
  const auto id = enqueue("s", "f");
  for (const char* number : {"-1", "4294967296"}) {
    SCOPED_TRACE(number);
    raw().must("DELETE FROM upload_job_parts");
    raw().must("INSERT INTO upload_job_parts VALUES (" + std::to_string(id) + ", " + number +
               ", 'e')");
    auto parts = store().uploaded_parts(id);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().kind(), StoreError::Kind::Sqlite);
  }
}

TEST_F(StoreQueue, CorruptStatusFailsTheClaimAsAColumnConversionAndKeepsTheRow) {
  EXPECT_EQ(upload_status_from_str("Pending").error().to_string(),
            "corrupt data: unknown upload status \"Pending\"");
  for (auto status :
       {UploadStatus::Pending, UploadStatus::Uploading, UploadStatus::Done, UploadStatus::Failed}) {
    EXPECT_EQ(upload_status_from_str(to_string(status)).value(), status);
  }

  // A row only the claim's select can reach with a bad text: its status compares equal to
  // 'pending' under a case-insensitive collation of a hand-made table.
  TempDir dir;
  {
    RawDb db(db_path(dir));
    db.must(
        "CREATE TABLE upload_jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, "
        "file_name TEXT, key TEXT, local_path TEXT, total_bytes INTEGER, part_size INTEGER, "
        "upload_id TEXT, status TEXT COLLATE NOCASE, attempts INTEGER, last_error TEXT, "
        "next_attempt_ms INTEGER, created_at_ms INTEGER, updated_at_ms INTEGER);"
        "INSERT INTO upload_jobs VALUES (1, 's', 'f', 'k', 'p', 1, 1, NULL, 'PENDING', 0, NULL, "
        "0, 0, 0);"
        "PRAGMA user_version = 2;");
  }
  auto store = Store::open(db_path(dir));
  ASSERT_TRUE(store) << store.error().to_string();
  auto job = store->claim_next_upload(10);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().kind(), StoreError::Kind::Sqlite);
  ASSERT_NE(job.error().cause(), nullptr);
  EXPECT_EQ(job.error().cause()->kind(), StoreError::Kind::Corrupt);
  EXPECT_EQ(job.error().cause()->to_string(), "corrupt data: unknown upload status \"PENDING\"");
  EXPECT_NE(job.error().to_string().find("column 8"), std::string::npos);
  RawDb db(db_path(dir));
  EXPECT_EQ(db.value("SELECT status || updated_at_ms FROM upload_jobs"), "PENDING0");
  db.expect_no_lock_held();
}

TEST_F(StoreQueue, ClaimedRowOfTheWrongStorageClassRollsBack) {
  struct Case {
    const char* assignment;
    const char* column;
  };
  for (const Case& c :
       {Case{"total_bytes = 1.5", "column 5"}, Case{"attempts = X'00'", "column 9"},
        Case{"key = X'41'", "column 3"}, Case{"last_error = CAST(X'FF' AS TEXT)", "column 10"}}) {
    SCOPED_TRACE(c.assignment);
    raw().must("DELETE FROM upload_jobs");
    const auto id = enqueue("s", "f");
    raw().must(std::string("UPDATE upload_jobs SET ") + c.assignment);
    auto job = store().claim_next_upload(1000);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().kind(), StoreError::Kind::Sqlite);
    EXPECT_NE(job.error().to_string().find(c.column), std::string::npos) << job.error().to_string();
    EXPECT_EQ(column(id, "status"), "'pending'");
    raw().expect_no_lock_held();
  }
}

}  // namespace
}  // namespace qv_store
