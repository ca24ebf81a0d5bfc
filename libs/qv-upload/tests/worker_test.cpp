// The worker loop and thread against the fake backend with a real database: whole sessions,
// resume after a stop or a killed process, backoff, permanent failure, clean-up, shutdown.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "upload_fixture.hpp"

extern char** environ;

namespace qv_upload::worker {
namespace {

using testing::Endpoint;
using testing::Fault;
using testing::kMiB;
using namespace std::chrono_literals;

TEST(BackoffPolicy, DoublesFromTheBaseUpToTheCap) {
  const BackoffPolicy policy{1000, 60000, 10};
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {-5, 1000}, {0, 1000},  {1, 2000},   {2, 4000},     {5, 32000},
      {6, 60000}, {9, 60000}, {31, 60000}, {1000, 60000},
  };
  for (const auto& [attempts, delay] : cases)
    EXPECT_EQ(policy.delay_ms(attempts), delay) << attempts;
  const BackoffPolicy huge{std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::max(), 10};
  EXPECT_EQ(huge.delay_ms(30), std::numeric_limits<std::int64_t>::max());  // saturates
}

TEST(NowMs, NeverGoesBackwardsAndStartsFromTheSystemClock) {
  const auto system = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::int64_t previous = now_ms();
  EXPECT_LE(std::abs(previous - system), 60000);
  for (int i = 0; i < 1000; ++i) {
    const auto next = now_ms();
    EXPECT_GE(next, previous);
    previous = next;
  }
}

// A worker thread over the fixture's database, stopped and joined at scope end.
class RunningWorker {
 public:
  RunningWorker(const std::filesystem::path& db, const std::string& base_url, LoopTimings timings) {
    auto [sender, receiver] = qv_support::make_watch(false);
    sender_.emplace(std::move(sender));
    WorkerConfig config{db,       base_url, [] { return std::optional<std::string>("test-token"); },
                        receiver, timings,  {}};
    thread_ = std::thread(
        [config = std::move(config)]() mutable { run_worker_thread(std::move(config)); });
  }
  ~RunningWorker() { stop(); }
  void stop() {
    if (sender_) sender_->send(true);
    if (thread_.joinable()) thread_.join();
  }
  void signal() { sender_->send(true); }
  void join() { thread_.join(); }

 private:
  std::optional<qv_support::WatchSender<bool>> sender_;
  std::thread thread_;
};

LoopTimings fast_timings() {
  LoopTimings t;
  t.backoff = {1, 60, 10};
  t.poll_interval = 10ms;
  t.requeue_interval = 60s;
  return t;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class Worker : public testing::BackendFixture {
 protected:
  bool session_uploaded() const {
    auto sessions = store().list_sessions();
    return sessions && !sessions->empty() && sessions->front().uploaded;
  }
};

TEST_F(Worker, UploadsAWholeSessionByteForByteAndFreesItsMedia) {
  testing::LogCapture logs;
  const std::map<std::string, std::string> files = {
      {"video.mp4", testing::patterned_bytes(17 * kMiB + 3, 1)},
      {"events.jsonl", testing::patterned_bytes(70000, 2)},
      {"metadata.json", "{\"id\":\"x\"}"},
      {"audio.flac", ""},
  };
  for (const auto& [name, bytes] : files) add_file(name, bytes);
  {
    RunningWorker worker(db_path(), fake.base_url(), fast_timings());
    ASSERT_TRUE(eventually([&] { return session_uploaded(); }));
  }
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(fake.object(key_of(name)), bytes) << name;
    EXPECT_EQ(std::filesystem::exists(session_dir() / name), name == "metadata.json") << name;
  }
  EXPECT_EQ(fake.count(Endpoint::kCreate), 3u);
  EXPECT_EQ(fake.open_uploads(), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(session_dir()));
  EXPECT_EQ(logs.lines_with("upload complete").size(), 4u);
  EXPECT_EQ(logs.lines_with("upload worker stopped").size(), 1u);
  // Nothing secret in any line: no token, no signature.
  EXPECT_EQ(logs.text().find("test-token"), std::string::npos);
  EXPECT_EQ(logs.text().find("X-Sig"), std::string::npos);
}

TEST_F(Worker, StoppedBetweenPartsResumesWithTheMissingPartsOnly) {
  const std::string bytes = testing::patterned_bytes(20 * kMiB, 3);
  const auto id = add_file("video.mp4", bytes);
  fake.push_fault(Endpoint::kPartPut, Fault::hold().on_part(2));
  {
    RunningWorker worker(db_path(), fake.base_url(), fast_timings());
    ASSERT_TRUE(fake.wait_for_held(20s));
    worker.signal();  // set while part 2 is in flight: it is finished, part 3 is not begun
    fake.release_held();
    worker.join();
  }
  auto row = testing::read_job(db_path(), id);
  EXPECT_EQ(row.status, "uploading");
  EXPECT_EQ(row.parts, 2);
  EXPECT_EQ(row.attempts, 0);

  {
    RunningWorker worker(db_path(), fake.base_url(), fast_timings());
    ASSERT_TRUE(eventually([&] { return session_uploaded(); }));
  }
  EXPECT_EQ(fake.count(Endpoint::kCreate), 1u);
  EXPECT_EQ(sign_requests(), (std::vector<std::vector<std::uint32_t>>{{3}}));
  EXPECT_EQ(parts_put(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(fake.object(key_of("video.mp4")), bytes);
}

TEST_F(Worker, KilledMidPartResumesWithoutANewUpload) {
  const std::string bytes = testing::patterned_bytes(25 * kMiB, 4);
  const auto id = add_file("video.mp4", bytes);
  fake.push_fault(Endpoint::kPartPut, Fault::hold().on_part(2));

  const std::string db = db_path().string();
  const std::string url = fake.base_url();
  const char* argv[] = {QV_UPLOAD_WORKER_CHILD, db.c_str(), url.c_str(), "test-token", nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, QV_UPLOAD_WORKER_CHILD, nullptr, nullptr,
                        const_cast<char* const*>(argv), environ),
            0);
  // Killed while part 2's body is on its way, once part 1 is on record.
  const bool held = fake.wait_for_held(20s) &&
                    eventually([&] { return testing::read_job(db_path(), id).parts == 1; });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  fake.release_held();
  ASSERT_TRUE(held);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(testing::read_job(db_path(), id).status, "uploading");
  EXPECT_EQ(testing::read_job(db_path(), id).parts, 1);

  {
    RunningWorker worker(db_path(), fake.base_url(), fast_timings());
    ASSERT_TRUE(eventually([&] { return session_uploaded(); }));
  }
  EXPECT_EQ(fake.count(Endpoint::kCreate), 1u);
  EXPECT_EQ(sign_requests(), (std::vector<std::vector<std::uint32_t>>{{2, 3, 4}}));
  EXPECT_EQ(parts_put(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(fake.object(key_of("video.mp4")), bytes);
}

TEST_F(Worker, FailingJobBacksOffThenFailsAbortsAndARetryStartsAfresh) {
  testing::LogCapture logs;
  const std::string bytes = testing::patterned_bytes(9 * kMiB, 5);
  const auto id = add_file("video.mp4", bytes);
  // Attempt 1 creates the upload and fails on part 2; attempts 2 to 10 fail at re-signing.
  fake.push_fault(Endpoint::kPartPut, Fault::status_of(500).on_part(2));
  for (int i = 0; i < 9; ++i) fake.push_fault(Endpoint::kSign, Fault::status_of(500, "down"));
  {
    RunningWorker worker(db_path(), fake.base_url(), fast_timings());
    ASSERT_TRUE(eventually([&] { return testing::read_job(db_path(), id).status == "failed"; }));
  }
  std::vector<std::string> delays;
  for (const auto& line : logs.lines_with("upload deferred")) {
    const auto at = line.find("retry_in_ms=");
    delays.push_back(line.substr(at + 12, line.find(' ', at) - at - 12));
  }
  EXPECT_EQ(delays, (std::vector<std::string>{"2", "4", "8", "16", "32", "60", "60", "60", "60"}));
  const auto failed = logs.lines_with("upload failed permanently");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("attempts=10 "), std::string::npos);

  std::vector<testing::SeenRequest> aborts;
  std::string created_id;
  for (const auto& r : fake.requests()) {
    if (r.endpoint == Endpoint::kAbort) aborts.push_back(r);
    if (r.endpoint == Endpoint::kCreate) created_id = r.upload_id;
  }
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].upload_id, created_id);
  EXPECT_EQ(aborts[0].key, key_of("video.mp4"));
  auto row = testing::read_job(db_path(), id);
  EXPECT_EQ(row.attempts, 10);
  EXPECT_EQ(row.last_error, "backend error: HTTP 500 Internal Server Error: down");
  EXPECT_FALSE(row.upload_id.has_value());  // the aborted upload is forgotten...
  EXPECT_EQ(row.parts, 0);
  EXPECT_TRUE(std::filesystem::exists(session_dir() / "video.mp4"));

  // ...so the user's retry starts a new one instead of failing against the aborted one.
  ASSERT_EQ(store().retry_failed_for_session(kSession), 1u);
  {
    RunningWorker worker(db_path(), fake.base_url(), fast_timings());
    ASSERT_TRUE(eventually([&] { return session_uploaded(); }));
  }
  EXPECT_EQ(fake.count(Endpoint::kCreate), 2u);
  EXPECT_EQ(fake.object(key_of("video.mp4")), bytes);
}

// The user's retry of a failed job whose upload the backend has since forgotten (its abort
// never went through, so the id stayed): the upload starts again under a new id and the retry's
// attempts are not spent on the dead one.
TEST_F(Worker, RetryOfAFailedJobWhoseUploadWasForgottenStartsANewOne) {
  testing::LogCapture logs;
  const std::string bytes = testing::patterned_bytes(9 * kMiB, 7);
  const auto id = add_file("video.mp4", bytes);
  auto created = backend.create(key_of("video.mp4"), 2);
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(store().set_upload_id(id, created->upload_id, now_ms()).has_value());
  ASSERT_TRUE(store().record_uploaded_part(id, 1, "\"stale\"").has_value());
  ASSERT_TRUE(store()
                  .fail_upload(id, "backend error: HTTP 500 Internal Server Error: ", now_ms())
                  .has_value());
  fake.forget_open_uploads();

  ASSERT_EQ(store().retry_failed_for_session(kSession), 1u);
  {
    RunningWorker worker(db_path(), fake.base_url(), fast_timings());
    ASSERT_TRUE(eventually([&] { return session_uploaded(); }));
  }
  EXPECT_EQ(fake.object(key_of("video.mp4")), bytes);
  const auto row = testing::read_job(db_path(), id);
  EXPECT_EQ(row.status, "done");
  EXPECT_EQ(row.attempts, 0);
  EXPECT_NE(row.upload_id, created->upload_id);
  EXPECT_TRUE(logs.lines_with("upload deferred").empty());
  EXPECT_EQ(logs.lines_with("starting it again from part 1").size(), 1u);
}

TEST_F(Worker, UploadStartedInTheFailingAttemptIsNotAborted) {
  const auto id = add_file("video.mp4", testing::patterned_bytes(9 * kMiB, 6));
  fake.push_fault(Endpoint::kPartPut, Fault::status_of(500).on_part(1));
  auto [sender, receiver] = qv_support::make_watch(false);
  ASSERT_EQ(step(store(), backend, uploader, BackoffPolicy{1, 60, 1}, receiver),
            StepOutcome::Processed);
  EXPECT_EQ(fake.count(Endpoint::kAbort), 0u);
  const auto row = testing::read_job(db_path(), id);
  EXPECT_EQ(row.status, "failed");
  EXPECT_TRUE(row.upload_id.has_value());
}

TEST_F(Worker, FailedJobIsMarkedFailedEvenWhenItsAbortedUploadCannotBeForgotten) {
  const auto id = add_file("video.mp4", testing::patterned_bytes(9 * kMiB, 8));
  auto created = backend.create(key_of("video.mp4"), 2);
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(store().set_upload_id(id, created->upload_id, now_ms()).has_value());
  ASSERT_TRUE(store().record_uploaded_part(id, 1, "e1").has_value());
  testing::write_file(session_dir() / "video.mp4", "changed");  // fails for good at once
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER keep_upload_id BEFORE UPDATE OF upload_id ON upload_jobs "
                         "WHEN NEW.upload_id IS NULL BEGIN SELECT RAISE(ABORT, 'kept'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  auto [sender, receiver] = qv_support::make_watch(false);
  const auto stepped = step(store(), backend, uploader, BackoffPolicy{}, receiver);
  ASSERT_FALSE(stepped.has_value());  // the failure to forget is reported...
  EXPECT_EQ(stepped.error().to_string(), "store error: sqlite error: kept");
  EXPECT_TRUE(fake.was_aborted(created->upload_id));
  const auto row = testing::read_job(db_path(), id);
  EXPECT_EQ(row.status, "failed");  // ...but the job is failed, not left uploading
  EXPECT_EQ(row.attempts, 1);
  EXPECT_EQ(row.last_error,
            "file size changed since it was queued: expected 9437184 bytes, found 7");
  EXPECT_EQ(row.upload_id, created->upload_id);
  EXPECT_EQ(row.parts, 1);
}

TEST_F(Worker, FileThatChangedFailsAtOnceAndStays) {
  const auto id = add_file("video.mp4", testing::patterned_bytes(9 * kMiB, 7));
  testing::write_file(session_dir() / "video.mp4", "truncated");
  {
    RunningWorker worker(db_path(), fake.base_url(), fast_timings());
    ASSERT_TRUE(eventually([&] { return testing::read_job(db_path(), id).status == "failed"; }));
  }
  EXPECT_EQ(testing::read_job(db_path(), id).attempts, 1);
  EXPECT_EQ(testing::read_file(session_dir() / "video.mp4"), "truncated");
  EXPECT_FALSE(session_uploaded());
}

TEST_F(Worker, SessionWithAJobStillPendingIsNeitherMarkedNorCleanedUp) {
  add_file("video.mp4", testing::patterned_bytes(9 * kMiB, 11));
  add_file("events.jsonl", testing::patterned_bytes(1000, 12));
  fake.push_fault(Endpoint::kPartPut, Fault::status_of(500).on_part(1));
  auto [sender, receiver] = qv_support::make_watch(false);
  const BackoffPolicy policy{1000, 60000, 10};
  // The video fails and is deferred; the events file then finishes.
  ASSERT_EQ(step(store(), backend, uploader, policy, receiver), StepOutcome::Processed);
  ASSERT_EQ(step(store(), backend, uploader, policy, receiver), StepOutcome::Processed);
  EXPECT_TRUE(fake.object(key_of("events.jsonl")).has_value());
  EXPECT_FALSE(session_uploaded());
  EXPECT_TRUE(std::filesystem::exists(session_dir() / "events.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(session_dir() / "video.mp4"));
}

TEST_F(Worker, SessionLeftUnsettledByAKillIsSettledAtTheNextStart) {
  // As a kill leaves it right after the last job was marked done (or part way through the
  // settling): every job done, the session not marked uploaded, some media still on disk.
  const std::map<std::string, std::string> files = {
      {"video.mp4", "v"}, {"events.jsonl", "e"}, {"metadata.json", "{}"}, {"audio.flac", "a"}};
  for (const auto& [name, bytes] : files) {
    const auto id = add_file(name, bytes);
    claim();
    ASSERT_TRUE(store().mark_upload_done(id, now_ms()).has_value());
  }
  std::filesystem::remove(session_dir() / "audio.flac");  // settling had begun
  ASSERT_FALSE(session_uploaded());

  {
    RunningWorker worker(db_path(), fake.base_url(), fast_timings());
    ASSERT_TRUE(eventually([&] { return session_uploaded(); }, 5s));
  }
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(std::filesystem::exists(session_dir() / name), name == "metadata.json") << name;
  }
  EXPECT_TRUE(fake.requests().empty());  // nothing is sent again
}

TEST_F(Worker, StuckJobIsRequeuedWhileIdleOnlyOnceTheIntervalHasPassed) {
  testing::LogCapture logs;
  add_file("events.jsonl", testing::patterned_bytes(1000, 13));
  LoopTimings timings = fast_timings();
  timings.requeue_interval = 2s;
  const auto started = std::chrono::steady_clock::now();
  RunningWorker worker(db_path(), fake.base_url(), timings);
  // The first job's completion comes after the start-up re-queue.
  ASSERT_TRUE(eventually([&] { return !logs.lines_with("upload complete").empty(); }));
  // A job left uploading by some other process, written in one statement so the worker never
  // sees it pending.
  const auto path = session_dir() / "video.mp4";
  const std::string bytes = testing::patterned_bytes(1000, 14);
  testing::write_file(path, bytes);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
  sqlite3_busy_timeout(raw, 5000);
  const std::string insert = fmt::format(
      "INSERT INTO upload_jobs (session_id, file_name, key, local_path, total_bytes, part_size, "
      "status, attempts, next_attempt_ms, created_at_ms, updated_at_ms) VALUES ('{}', "
      "'video.mp4', '{}', '{}', {}, {}, 'uploading', 0, 0, 0, 0)",
      kSession, key_of("video.mp4"), path.string(), bytes.size(), 8 * kMiB);
  ASSERT_EQ(sqlite3_exec(raw, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  ASSERT_TRUE(eventually([&] { return fake.object(key_of("video.mp4")) == bytes; }));
  // Never before the interval since the start-up re-queue (which came after `started`).
  EXPECT_GE(std::chrono::steady_clock::now() - started, timings.requeue_interval);
  EXPECT_EQ(logs.lines_with("requeued stuck uploads count=1").size(), 1u);
}

TEST_F(Worker, IdleWaitEndsOnTheShutdownSignal) {
  LoopTimings slow = fast_timings();
  slow.poll_interval = 3600s;
  RunningWorker worker(db_path(), fake.base_url(), slow);
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  worker.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(Worker, SecondWorkerOnTheSameDatabaseDoesNotStart) {
  testing::LogCapture logs;
  add_file("events.jsonl", "{}");
  RunningWorker first(db_path(), fake.base_url(), fast_timings());
  // A finished job means the first worker is in its loop, so it holds the lock.
  ASSERT_TRUE(eventually([&] { return !logs.lines_with("upload complete").empty(); }));
  // Already set, so a second worker that wrongly started would stop at once (and log it)
  // instead of hanging the test.
  auto [sender, receiver] = qv_support::make_watch(true);
  run_worker_thread(WorkerConfig{db_path(), fake.base_url(), {}, receiver, fast_timings(), {}});
  EXPECT_EQ(logs.lines_with("another upload worker is running on this database").size(), 1u);
  first.stop();
  // Once the first has stopped, a new one may start.
  RunningWorker next(db_path(), fake.base_url(), fast_timings());
  next.stop();
  EXPECT_EQ(logs.lines_with("another upload worker").size(), 1u);
  EXPECT_EQ(logs.lines_with("upload worker stopped").size(), 2u);
}

TEST_F(Worker, UnopenableStoreEndsTheThreadAfterOneError) {
  testing::LogCapture logs;
  auto [sender, receiver] = qv_support::make_watch(false);
  run_worker_thread(WorkerConfig{
      dir_.path() / "missing" / "quen-lo.db", fake.base_url(), {}, receiver, fast_timings(), {}});
  EXPECT_EQ(logs.lines_with("upload worker failed").size(), 1u);
}

class Reclaim : public testing::UploadFixture {
 protected:
  // Enqueues a done job for `path` under `name`.
  void done_job(const std::string& name, const std::filesystem::path& path) {
    qv_store::NewUpload upload{kSession, name, key_of(name), path.string(), 1, 8 * kMiB};
    auto id = store().enqueue_upload(upload, now_ms());
    ASSERT_TRUE(id.has_value());
    claim();
    ASSERT_TRUE(store().mark_upload_done(*id, now_ms()).has_value());
  }
};

TEST_F(Reclaim, DeletesOnlyRegularFilesDirectlyInTheSessionDirectory) {
  testing::LogCapture logs;
  const auto outside = dir_.path() / "elsewhere";
  std::filesystem::create_directories(outside);
  testing::write_file(outside / "video.mp4", "keep");
  testing::write_file(outside / "target", "keep");
  testing::write_file(session_dir() / "events.jsonl", "go");
  testing::write_file(session_dir() / "metadata.json", "stay");
  std::filesystem::create_symlink(outside / "target", session_dir() / "a11y.jsonl");
  std::filesystem::create_directories(session_dir() / "html.jsonl");

  done_job("video.mp4", outside / "video.mp4");                // wrong directory
  done_job("events.jsonl", session_dir() / "events.jsonl");    // deleted
  done_job("metadata.json", session_dir() / "metadata.json");  // kept by name
  done_job("a11y.jsonl", session_dir() / "a11y.jsonl");        // a link: kept
  done_job("html.jsonl", session_dir() / "html.jsonl");        // a directory: kept
  done_job("audio.flac", session_dir() / "audio.flac");        // already gone
  done_job("video_sync.jsonl", session_dir() / ".." / kSession / "video_sync.jsonl");

  reclaim_local_media(store(), kSession);
  EXPECT_EQ(testing::read_file(outside / "video.mp4"), "keep");
  EXPECT_FALSE(std::filesystem::exists(session_dir() / "events.jsonl"));
  EXPECT_EQ(testing::read_file(session_dir() / "metadata.json"), "stay");
  EXPECT_TRUE(std::filesystem::is_symlink(session_dir() / "a11y.jsonl"));
  EXPECT_EQ(testing::read_file(outside / "target"), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(session_dir() / "html.jsonl"));
  EXPECT_EQ(logs.lines_with("refusing to reclaim").size(), 4u);
  EXPECT_TRUE(logs.lines_with("audio.flac").empty());
  EXPECT_TRUE(logs.lines_with("failed to delete").empty());
}

}  // namespace
}  // namespace qv_upload::worker
