// Shared set-up of the job and worker tests: a real database in a temporary directory, the fake
// backend on loopback, the real HTTP backend and uploader, session files on disk, and a log sink.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "fake_backend.hpp"
#include "qv_support/testing/log_capture.hpp"
#include "qv_upload/worker.hpp"
#include "temp_dir.hpp"

namespace qv_upload::testing {

inline constexpr std::int64_t kMiB = 1024 * 1024;

// The columns of a job row that the tests judge.
struct JobRow {
  std::string status;
  std::int64_t attempts = 0;
  std::optional<std::string> upload_id;
  std::optional<std::string> last_error;
  std::int64_t next_attempt_ms = 0;
  std::int64_t parts = 0;
};

// Reads a job row through a connection of its own, as another process would see it.
inline JobRow read_job(const std::filesystem::path& db, std::int64_t id) {
  sqlite3* conn = nullptr;
  sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(conn, 5000);
  JobRow row;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn,
                     "SELECT status, attempts, upload_id, last_error, next_attempt_ms, "
                     "(SELECT COUNT(*) FROM upload_job_parts WHERE job_id = ?1) "
                     "FROM upload_jobs WHERE id = ?1",
                     -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, id);
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto text = [&](int col) -> std::optional<std::string> {
      if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)));
    };
    row.status = *text(0);
    row.attempts = sqlite3_column_int64(stmt, 1);
    row.upload_id = text(2);
    row.last_error = text(3);
    row.next_attempt_ms = sqlite3_column_int64(stmt, 4);
    row.parts = sqlite3_column_int64(stmt, 5);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return row;
}

using qv_support::testing::LogCapture;

class UploadFixture : public ::testing::Test {
 protected:
  static constexpr const char* kSession = "5b0c7d0e-1111-4222-8333-944455556666";

  void SetUp() override {
    std::filesystem::create_directories(session_dir());
    auto opened = qv_store::Store::open(db_path());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    store_.emplace(std::move(*opened));
    qv_store::SessionRecord session;
    session.id = kSession;
    session.state = "Submitted";
    ASSERT_TRUE(store().upsert_session(session).has_value());
  }

  std::filesystem::path db_path() const { return dir_.path() / "quen-lo.db"; }
  std::filesystem::path session_dir() const { return dir_.path() / "sessions" / kSession; }
  const qv_store::Store& store() const { return *store_; }

  // Writes `bytes` as the session file `name` and enqueues its job; returns the job id.
  std::int64_t add_file(const std::string& name, const std::string& bytes,
                        std::int64_t part_size = 8 * kMiB) {
    const auto path = session_dir() / name;
    write_file(path, bytes);
    qv_store::NewUpload upload{kSession,
                               name,
                               "sessions/u/" + std::string(kSession) + "/" + name,
                               path.string(),
                               static_cast<std::int64_t>(bytes.size()),
                               part_size};
    auto id = store().enqueue_upload(upload, worker::now_ms());
    EXPECT_TRUE(id.has_value());
    return id.value_or(-1);
  }

  qv_store::UploadJob claim() {
    auto job = store().claim_next_upload(worker::now_ms());
    EXPECT_TRUE(job.has_value() && job->has_value());
    return **job;
  }

  // Puts a claimed job back as due at once, the way the worker's re-queue would.
  void requeue() { ASSERT_TRUE(store().requeue_stuck_uploads(worker::now_ms()).has_value()); }

  std::string key_of(const std::string& name) const {
    return "sessions/u/" + std::string(kSession) + "/" + name;
  }

  TempDir dir_;
  std::optional<qv_store::Store> store_;
};

// UploadFixture with the fake backend behind the real HTTP backend and uploader, for tests that
// call process_job or step themselves, and what the fake saw.
class BackendFixture : public UploadFixture {
 protected:
  FakeBackend fake;
  std::shared_ptr<http::HttpClient> client = *http::HttpClient::create();
  http::HttpBackend backend = http::HttpBackend::with_token_provider(
      client, fake.base_url(), [] { return std::optional<std::string>("test-token"); });
  worker::HttpPartUploader uploader{client};

  // The numbers of the part PUTs the fake accepted, in order.
  std::vector<std::uint32_t> parts_put() const {
    std::vector<std::uint32_t> out;
    for (const auto& r : fake.requests()) {
      if (r.endpoint == Endpoint::kPartPut && r.status == 200) out.push_back(r.part_numbers.at(0));
    }
    return out;
  }
  // The part numbers of each sign request, in order.
  std::vector<std::vector<std::uint32_t>> sign_requests() const {
    std::vector<std::vector<std::uint32_t>> out;
    for (const auto& r : fake.requests()) {
      if (r.endpoint == Endpoint::kSign) out.push_back(r.part_numbers);
    }
    return out;
  }
};

}  // namespace qv_upload::testing
