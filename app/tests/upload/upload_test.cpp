// The shell's side of uploading: which files of a session become jobs, enqueueing them as one,
// and a worker started by spawn_worker taking a session through the fake backend.
#include "quen_lo_app_lib/upload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "fake_backend.hpp"
#include "qv_schema/session_files.hpp"
#include "qv_store/store.hpp"
#include "qv_support/testing/log_capture.hpp"
#include "qv_upload/worker.hpp"
#include "temp_dir.hpp"

namespace quen_lo_app_lib::upload {
namespace {

namespace files = qv_schema::session_files;
using qv_upload::testing::read_file;
using qv_upload::testing::TempDir;
using qv_upload::testing::write_file;
using namespace std::chrono_literals;

constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::vector<std::string> names_of(const std::vector<qv_store::NewUpload>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.file_name);
  return out;
}

TEST(UploadsForSession, ExistingNonEmptyRegularFilesInListOrder) {
  TempDir dir;
  const auto session = dir.path() / kSession;
  std::filesystem::create_directories(session);
  write_file(session / files::kMetadata, "{}");
  write_file(session / files::kEvents, "{\"t_ms\":0}\n");
  write_file(session / files::kA11y, "");                       // empty: skipped
  std::filesystem::create_directories(session / files::kHtml);  // not a file: skipped
  write_file(dir.path() / "real-audio", "fLaC");
  std::filesystem::create_symlink(dir.path() / "real-audio", session / files::kAudio);

  const auto records = uploads_for_session(session, kSession, "dev-user");
  EXPECT_EQ(names_of(records),
            (std::vector<std::string>{"events.jsonl", "metadata.json", "audio.flac"}));
  const auto& audio = records.back();
  EXPECT_EQ(audio.session_id, kSession);
  EXPECT_EQ(audio.key, std::string("sessions/dev-user/") + kSession + "/audio.flac");
  EXPECT_EQ(audio.local_path, (session / files::kAudio).string());
  EXPECT_EQ(audio.total_bytes, 4);
  EXPECT_EQ(audio.part_size, 8388608);

  EXPECT_TRUE(uploads_for_session(dir.path() / "missing", kSession, "u").empty());
}

TEST(UploadsForSession, PathThatIsNotUtf8IsRepaired) {
  TempDir dir;
  const auto session = dir.path() / "bad-\xff-dir";
  std::filesystem::create_directories(session);
  write_file(session / files::kEvents, "x");
  const auto records = uploads_for_session(session, kSession, "u");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].local_path.find("bad-\xEF\xBF\xBD-dir"), std::string::npos);
}

TEST(UploadsForSession, FileTooLargeForThePartCapGetsTheLargestPartSize) {
  TempDir dir;
  const int fd = ::open((dir.path() / files::kVideo).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const bool sparse = ::ftruncate(fd, 10737418240001) == 0;
  ::close(fd);
  if (!sparse) GTEST_SKIP() << "file system refuses a sparse 10 TB file";
  qv_support::testing::LogCapture logs;
  const auto records = uploads_for_session(dir.path(), kSession, "u");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].part_size, 5368709120);
  const auto lines = logs.lines_with("file too large to fit S3 part-count cap");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("file=video.mp4 bytes=10737418240001"), std::string::npos);
}

class Enqueue : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path db = dir.path() / "quen-lo.db";
  // The caller's connection, as the shell passes the recorder's.
  qv_store::Store store = std::move(qv_store::Store::open(db).value());

  std::vector<qv_store::NewUpload> records() const {
    std::vector<qv_store::NewUpload> out;
    for (const auto* name : {"video.mp4", "metadata.json", "audio.flac"}) {
      out.push_back(
          {kSession, name, std::string("k/") + name, "/p/" + std::string(name), 10, 8388608});
    }
    return out;
  }
  std::int64_t job_count() const {
    auto other = qv_store::Store::open(db);
    return other->unfinished_uploads_for_session(kSession).value_or(-1);
  }
};

TEST_F(Enqueue, AllRecordsAtOnceAndAgainWithoutChange) {
  const auto list = records();
  auto first = enqueue_session_uploads(store, list, 1000);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_EQ(first->size(), 3u);
  auto again = enqueue_session_uploads(store, list, 2000);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(job_count(), 3);
}

TEST_F(Enqueue, OneRefusedRecordLeavesNoJobOfTheSession) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(raw,
                   "CREATE TRIGGER refuse BEFORE INSERT ON upload_jobs "
                   "WHEN NEW.file_name = 'metadata.json' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(raw);
  auto got = enqueue_session_uploads(store, records(), 1000);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "sqlite error: refused");
  EXPECT_EQ(job_count(), 0);  // the video's insert was rolled back with the rest
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(store.enqueue_upload(records()[0], 2000).has_value());
}

// Sessions a previous run left unsent, as the next start finds them: each stopped session is
// submitted with its files queued; submitted ones with nothing left to finish are settled;
// the others are left as they are.
TEST_F(Enqueue, SessionsLeftUnsentAreSubmittedOrSettledAtStart) {
  const auto sessions = dir.path() / "sessions";
  struct Row {
    const char* id;
    const char* state;
    bool uploaded;
    std::vector<const char*> files;  // non-empty files in its folder
  };
  const Row rows[] = {
      {"stopped-after-crash", "Stopped", false, {"video.mp4", "events.jsonl", "metadata.json"}},
      {"reviewing", "Reviewing", false, {"metadata.json"}},
      {"submitted-folder-gone", "Submitted", false, {}},
      {"submitted-pending", "Submitted", false, {"events.jsonl"}},
      {"recording-elsewhere", "Recording", false, {"video.mp4"}},
      {"discarded", "Discarded", false, {}},
      {"uploaded", "Submitted", true, {}},
  };
  for (const auto& row : rows) {
    qv_store::SessionRecord record;
    record.id = row.id;
    record.task_instruction = row.id;
    record.state = row.state;
    record.uploaded = row.uploaded;
    ASSERT_TRUE(store.upsert_session(record));
    std::filesystem::create_directories(sessions / row.id);
    for (const char* file : row.files) write_file(sessions / row.id / file, "bytes");
  }
  // The pending one's job is already queued and not finished.
  ASSERT_TRUE(enqueue_session_uploads(
      store, uploads_for_session(sessions / "submitted-pending", "submitted-pending", "u"), 1));

  const auto left = submit_left_sessions(store, sessions, std::string("user-7"), 5000);

  std::map<std::string, qv_store::SessionRecord> after;
  const auto listed = store.list_sessions();
  ASSERT_TRUE(listed);
  for (const auto& r : *listed) after[r.id] = r;
  auto submitted = left.submitted;
  std::sort(submitted.begin(), submitted.end());
  EXPECT_EQ(submitted, (std::vector<std::string>{"reviewing", "stopped-after-crash"}));
  EXPECT_EQ(left.settled, (std::vector<std::string>{"submitted-folder-gone"}));
  EXPECT_EQ(after["stopped-after-crash"].state, "Submitted");
  EXPECT_FALSE(after["stopped-after-crash"].uploaded);
  EXPECT_EQ(store.unfinished_uploads_for_session("stopped-after-crash"), 3);
  EXPECT_EQ(after["reviewing"].state, "Submitted");
  EXPECT_EQ(store.unfinished_uploads_for_session("reviewing"), 1);
  EXPECT_TRUE(after["submitted-folder-gone"].uploaded);
  EXPECT_FALSE(after["submitted-pending"].uploaded);
  EXPECT_EQ(after["recording-elsewhere"].state, "Recording");
  EXPECT_EQ(store.unfinished_uploads_for_session("recording-elsewhere"), 0);
  EXPECT_EQ(after["discarded"].state, "Discarded");
  EXPECT_FALSE(after["discarded"].uploaded);

  // The keys name the resolved user; a second start changes nothing more.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw,
                               "SELECT key FROM upload_jobs WHERE session_id = "
                               "'stopped-after-crash' ORDER BY id LIMIT 1",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
               "sessions/user-7/stopped-after-crash/video.mp4");
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  const auto again = submit_left_sessions(store, sessions, std::string("user-7"), 6000);
  EXPECT_TRUE(again.submitted.empty());
  EXPECT_TRUE(again.settled.empty());
}

TEST_F(Enqueue, StoppedSessionWithoutAUserIdStaysStopped) {
  const auto sessions = dir.path() / "sessions";
  qv_store::SessionRecord record;
  record.id = kSession;
  record.state = "Stopped";
  ASSERT_TRUE(store.upsert_session(record));
  std::filesystem::create_directories(sessions / kSession);
  write_file(sessions / kSession / files::kMetadata, "{}");
  const auto left = submit_left_sessions(store, sessions, std::nullopt, 5000);
  EXPECT_TRUE(left.submitted.empty());
  const auto listed = store.list_sessions();
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ(listed->front().state, "Stopped");
  EXPECT_EQ(job_count(), 0);
}

TEST(SpawnWorker, UploadsASubmittedSessionAndStopsOnTheSignal) {
  TempDir dir;
  qv_upload::testing::FakeBackend fake;
  const auto db = dir.path() / "quen-lo.db";
  const auto session = dir.path() / "sessions" / kSession;
  std::filesystem::create_directories(session);
  const std::string video = qv_upload::testing::patterned_bytes(9 * 1024 * 1024 + 17);
  write_file(session / files::kVideo, video);
  write_file(session / files::kEvents, "{\"t_ms\":1}\n");
  write_file(session / files::kMetadata, "{\"id\":1}");
  {
    auto store = qv_store::Store::open(db);
    ASSERT_TRUE(store.has_value());
    qv_store::SessionRecord record;
    record.id = kSession;
    record.state = "Submitted";
    ASSERT_TRUE(store->upsert_session(record).has_value());
  }
  const auto records = uploads_for_session(session, kSession, "dev-user");
  {
    auto store = qv_store::Store::open(db);
    ASSERT_TRUE(enqueue_session_uploads(*store, records, qv_upload::worker::now_ms()).has_value());
  }

  auto cell = make_access_token_cell(std::string("test-token"));
  auto [sender, receiver] = qv_support::make_watch(false);
  auto handle = spawn_worker(db, fake.base_url() + "/", make_token_provider(cell), receiver);
  ASSERT_TRUE(handle.has_value()) << handle.error();

  auto store = qv_store::Store::open(db);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    auto sessions = store->list_sessions();
    if (sessions && sessions->front().uploaded) break;
    std::this_thread::sleep_for(10ms);
  }
  sender.send(true);
  EXPECT_TRUE(handle->join_for(5s));

  EXPECT_EQ(fake.object(std::string("sessions/dev-user/") + kSession + "/video.mp4"), video);
  EXPECT_EQ(fake.object(std::string("sessions/dev-user/") + kSession + "/metadata.json"),
            "{\"id\":1}");
  EXPECT_FALSE(std::filesystem::exists(session / files::kVideo));
  EXPECT_FALSE(std::filesystem::exists(session / files::kEvents));
  EXPECT_EQ(read_file(session / files::kMetadata), "{\"id\":1}");
}

}  // namespace
}  // namespace quen_lo_app_lib::upload
