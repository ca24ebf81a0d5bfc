// process_job against the fake backend with a real database: one call per claimed job.
#include <thread>

#include "upload_fixture.hpp"

namespace qv_upload::worker {
namespace {

using testing::Endpoint;
using testing::Fault;
using testing::kMiB;

class ProcessJob : public testing::BackendFixture {
 protected:
  std::expected<JobEnd, UploadError> run(
      const qv_store::UploadJob& job, const qv_support::WatchReceiver<bool>* shutdown = nullptr) {
    return process_job(store(), backend, uploader, job, now_ms(), shutdown);
  }
};

TEST_F(ProcessJob, EmptyFileIsOneEmptyObjectWhateverItsPartSize) {
  const auto id = add_file("audio.flac", "", 1);
  ASSERT_EQ(run(claim()), JobEnd::kDone);
  EXPECT_EQ(fake.count(Endpoint::kPresign), 1u);
  EXPECT_EQ(fake.count(Endpoint::kObjectPut), 1u);
  EXPECT_EQ(fake.count(Endpoint::kCreate), 0u);
  EXPECT_EQ(fake.object_size(key_of("audio.flac")), 0u);
  const auto row = testing::read_job(db_path(), id);
  EXPECT_EQ(row.status, "done");
  EXPECT_EQ(row.parts, 0);
}

TEST_F(ProcessJob, EmptyObjectRefusedWith403IsNotResigned) {
  add_file("html.jsonl", "");
  fake.push_fault(Endpoint::kObjectPut, Fault::status_of(403));
  auto got = run(claim());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<UploadError::PresignRejected>());
  EXPECT_EQ(fake.count(Endpoint::kSign), 0u);
}

TEST_F(ProcessJob, PartSizeBelowTheStorageMinimumIsRefusedBeforeAnyRequest) {
  add_file("events.jsonl", std::string(100, 'e'), 5242879);
  auto got = run(claim());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "part_size 5242879 is below S3's minimum 5242880");
  EXPECT_TRUE(fake.requests().empty());

  const std::string bytes = testing::patterned_bytes(6 * kMiB);
  add_file("a11y.jsonl", bytes, 5242880);
  ASSERT_EQ(run(claim()), JobEnd::kDone);
  EXPECT_EQ(fake.object(key_of("a11y.jsonl")), bytes);
}

TEST_F(ProcessJob, FreshJobCreatesRecordsEachPartAndCompletes) {
  const std::string bytes = testing::patterned_bytes(20 * kMiB + 5);
  const auto id = add_file("video.mp4", bytes);
  ASSERT_EQ(run(claim()), JobEnd::kDone);
  const auto creates = fake.requests();
  ASSERT_EQ(creates.at(0).endpoint, Endpoint::kCreate);
  EXPECT_EQ(creates.at(0).parts, 3u);
  EXPECT_EQ(parts_put(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(fake.object(key_of("video.mp4")), bytes);
  const auto row = testing::read_job(db_path(), id);
  EXPECT_EQ(row.status, "done");
  EXPECT_EQ(row.parts, 3);
  EXPECT_TRUE(row.upload_id.has_value());
}

TEST_F(ProcessJob, CreateReplyWithTheWrongUrlCountStoresNoUploadId) {
  // A backend whose create reply lists one address too few.
  struct ShortBackend final : backend::UploadBackend {
    http::HttpBackend& real;
    explicit ShortBackend(http::HttpBackend& r) : real(r) {}
    std::expected<qv_schema::upload::CreatedUpload, UploadError> create(
        std::string_view key, std::uint32_t parts) override {
      auto created = real.create(key, parts);
      if (created) created->part_urls.pop_back();
      return created;
    }
    std::expected<std::vector<qv_schema::upload::SignedPart>, UploadError> sign_parts(
        std::string_view k, std::string_view u, std::span<const std::uint32_t> n) override {
      return real.sign_parts(k, u, n);
    }
    std::expected<std::string, UploadError> presign_put(std::string_view k) override {
      return real.presign_put(k);
    }
    std::expected<void, UploadError> complete(
        std::string_view k, std::string_view u,
        std::span<const qv_schema::upload::CompletedPart> p) override {
      return real.complete(k, u, p);
    }
    std::expected<void, UploadError> abort(std::string_view k, std::string_view u) override {
      return real.abort(k, u);
    }
  } short_backend(backend);
  const auto id = add_file("video.mp4", testing::patterned_bytes(20 * kMiB));
  auto got = process_job(store(), short_backend, uploader, claim(), now_ms(), nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            "backend error: backend returned 2 presigned URLs for 3 parts");
  EXPECT_FALSE(testing::read_job(db_path(), id).upload_id.has_value());
  EXPECT_EQ(fake.count(Endpoint::kPartPut), 0u);
}

TEST_F(ProcessJob, ResumedJobSignsOnlyTheMissingPartsAndSendsOnlyThose) {
  const std::string bytes = testing::patterned_bytes(30 * kMiB);
  const auto id = add_file("video.mp4", bytes);
  fake.push_fault(Endpoint::kPartPut, Fault::status_of(500, "<Error/>").on_part(3));
  auto first = run(claim());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().to_string(), "http error: HTTP status 500 Internal Server Error");
  EXPECT_EQ(testing::read_job(db_path(), id).parts, 2);

  requeue();
  ASSERT_EQ(run(claim()), JobEnd::kDone);
  EXPECT_EQ(fake.count(Endpoint::kCreate), 1u);
  std::vector<std::uint32_t> completed;
  for (const auto& r : fake.requests()) {
    if (r.endpoint == Endpoint::kComplete) completed = r.part_numbers;
  }
  EXPECT_EQ(sign_requests(), (std::vector<std::vector<std::uint32_t>>{{3, 4}}));
  EXPECT_EQ(parts_put(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(completed, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(fake.object(key_of("video.mp4")), bytes);
}

TEST_F(ProcessJob, EveryPartRecordedCompletesWithoutSigningOrReading) {
  const std::string bytes = testing::patterned_bytes(9 * kMiB);
  const auto id = add_file("video.mp4", bytes);
  fake.push_fault(Endpoint::kComplete, Fault::status_of(503, "slow down"));
  auto first = run(claim());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().to_string(), "backend error: HTTP 503 Service Unavailable: slow down");
  std::filesystem::remove(session_dir() / "video.mp4");  // no file is opened on this path
  requeue();
  ASSERT_EQ(run(claim()), JobEnd::kDone);
  EXPECT_EQ(fake.count(Endpoint::kSign), 0u);
  EXPECT_EQ(fake.object(key_of("video.mp4")), bytes);
  EXPECT_EQ(testing::read_job(db_path(), id).status, "done");
}

TEST_F(ProcessJob, RefusedAddressIsResignedForTheRemainingPartsAndRetried) {
  testing::LogCapture logs;
  const std::string bytes = testing::patterned_bytes(40 * kMiB + 1);
  add_file("video.mp4", bytes);
  fake.push_fault(Endpoint::kPartPut, Fault::status_of(403).on_part(3));
  const auto job = claim();
  ASSERT_EQ(run(job), JobEnd::kDone);
  EXPECT_EQ(logs.lines_with("re-signing"),
            (std::vector<std::string>{fmt::format(
                "warning qv_upload::worker: part PUT returned 403; re-signing remaining parts and "
                "retrying job={} key={} resign=1 parts=[3, 4, 5, 6]",
                job.id, job.key)}));
  EXPECT_EQ(parts_put(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(fake.object(key_of("video.mp4")), bytes);
}

TEST_F(ProcessJob, ThirdRefusalInOneCallEndsIt) {
  add_file("video.mp4", testing::patterned_bytes(20 * kMiB));
  fake.push_fault(Endpoint::kPartPut, Fault::status_of(403).on_part(2));
  fake.push_fault(Endpoint::kPartPut, Fault::status_of(403).on_part(2));
  fake.push_fault(Endpoint::kPartPut, Fault::status_of(403).on_part(3));
  auto got = run(claim());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<UploadError::PresignRejected>());
  EXPECT_EQ(fake.count(Endpoint::kSign), 2u);
  EXPECT_EQ(parts_put(), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(ProcessJob, PartWithoutEtagIsNotRecorded) {
  const auto id = add_file("video.mp4", testing::patterned_bytes(20 * kMiB));
  fake.push_fault(Endpoint::kPartPut, Fault::missing_etag().on_part(2));
  auto got = run(claim());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "S3 part upload returned no ETag (part 2)");
  EXPECT_EQ(testing::read_job(db_path(), id).parts, 1);
}

TEST_F(ProcessJob, FileWhoseSizeChangedIsNotSentAndStays) {
  for (const std::string& grown : {std::string("shorter"), testing::patterned_bytes(10 * kMiB)}) {
    const auto name = "events-" + std::to_string(grown.size()) + ".jsonl";
    add_file(name, testing::patterned_bytes(9 * kMiB));
    testing::write_file(session_dir() / name, grown);
    auto got = run(claim());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is_permanent());
    EXPECT_EQ(got.error().to_string(),
              fmt::format("file size changed since it was queued: expected {} bytes, found {}",
                          9 * kMiB, grown.size()));
    EXPECT_TRUE(std::filesystem::exists(session_dir() / name));
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ProcessJob, ShutdownAlreadySetStillCreatesThenStopsBeforeTheFirstPart) {
  testing::LogCapture logs;
  const auto id = add_file("video.mp4", testing::patterned_bytes(9 * kMiB));
  auto [sender, receiver] = qv_support::make_watch(true);
  const auto job = claim();
  ASSERT_EQ(run(job, &receiver), JobEnd::kInterrupted);
  EXPECT_EQ(fake.count(Endpoint::kCreate), 1u);
  EXPECT_EQ(fake.count(Endpoint::kPartPut), 0u);
  EXPECT_TRUE(testing::read_job(db_path(), id).upload_id.has_value());
  EXPECT_EQ(
      logs.lines_with("interrupted"),
      (std::vector<std::string>{fmt::format(
          "info qv_upload::worker: upload interrupted by shutdown between parts job={} key={}",
          job.id, job.key)}));
}

TEST_F(ProcessJob, PartThatCannotBeRecordedFailsTheCallAndIsSentAgainNextTime) {
  const std::string bytes = testing::patterned_bytes(20 * kMiB, 9);
  const auto id = add_file("video.mp4", bytes);
  const auto exec = [&](const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(raw);
  };
  exec(
      "CREATE TRIGGER refuse_part BEFORE INSERT ON upload_job_parts WHEN NEW.part_number = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto first = run(claim());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().to_string(), "store error: sqlite error: refused");
  EXPECT_EQ(testing::read_job(db_path(), id).parts, 1);

  exec("DROP TRIGGER refuse_part");
  requeue();
  ASSERT_EQ(run(claim()), JobEnd::kDone);
  EXPECT_EQ(sign_requests(), (std::vector<std::vector<std::uint32_t>>{{2, 3}}));
  EXPECT_EQ(fake.object(key_of("video.mp4")), bytes);
  EXPECT_EQ(testing::read_job(db_path(), id).status, "done");
}

TEST_F(ProcessJob, ShutdownDuringTheLastPartStillCompletes) {
  const std::string bytes = testing::patterned_bytes(20 * kMiB, 10);
  const auto id = add_file("video.mp4", bytes);
  fake.push_fault(Endpoint::kPartPut, Fault::hold().on_part(3));
  auto [sender, receiver] = qv_support::make_watch(false);
  const auto job = claim();
  std::optional<std::expected<JobEnd, UploadError>> got;
  std::thread call([&] { got = run(job, &receiver); });
  const bool held = fake.wait_for_held(std::chrono::seconds(20));
  sender.send(true);
  fake.release_held();
  call.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, JobEnd::kDone);
  EXPECT_EQ(fake.object(key_of("video.mp4")), bytes);
  EXPECT_EQ(testing::read_job(db_path(), id).status, "done");
}

// An upload the backend forgot, found out while signing a resumed job's parts, sending a part,
// or completing: the job starts again from part 1 under a new upload id within the same call,
// so the attempt is not spent and the whole file arrives.
TEST_F(ProcessJob, UploadTheBackendForgotStartsAgainFromPartOneUnderANewId) {
  enum class Where { kSign, kPartPut, kComplete };
  const std::pair<Where, const char*> cases[] = {
      {Where::kSign, "sign"}, {Where::kPartPut, "part put"}, {Where::kComplete, "complete"}};
  unsigned seed = 20;
  for (const auto& [where, name] : cases) {
    SCOPED_TRACE(name);
    testing::LogCapture logs;
    const std::string file = std::string("video-") + name + ".mp4";
    const std::string bytes = testing::patterned_bytes(20 * kMiB + 3, ++seed);
    const auto id = add_file(file, bytes);
    std::optional<std::string> first_id;
    if (where == Where::kSign) {
      // An earlier attempt left parts 1 and 2 recorded; then a lifecycle rule aborted the upload.
      fake.push_fault(Endpoint::kPartPut, Fault::status_of(500).on_part(3));
      ASSERT_FALSE(run(claim()).has_value());
      requeue();
      first_id = testing::read_job(db_path(), id).upload_id;
      fake.forget_open_uploads();
    } else if (where == Where::kPartPut) {
      fake.forget_open_uploads();
      fake.push_fault(Endpoint::kPartPut, Fault::hold().on_part(2));
    } else {
      fake.push_fault(Endpoint::kComplete, Fault::status_of(404, R"({"error":"NoSuchUpload"})"));
    }
    const auto before = fake.requests().size();
    const auto job = claim();
    std::optional<std::expected<JobEnd, UploadError>> got;
    std::thread call([&] { got = run(job); });
    if (where == Where::kPartPut) {
      // The upload is forgotten while its second part is on its way.
      EXPECT_TRUE(fake.wait_for_held(std::chrono::seconds(20)));
      first_id = testing::read_job(db_path(), id).upload_id;
      fake.forget_open_uploads();
      fake.release_held();
    }
    call.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().to_string();
    EXPECT_EQ(**got, JobEnd::kDone);
    EXPECT_EQ(fake.object(key_of(file)), bytes);

    std::vector<std::uint32_t> sent_after_restart;
    std::string created_last;
    const auto seen = fake.requests();
    for (auto r = seen.begin() + static_cast<std::ptrdiff_t>(before); r != seen.end(); ++r) {
      if (r->endpoint == Endpoint::kCreate) {
        created_last = r->upload_id;
        sent_after_restart.clear();
      }
      if (r->endpoint == Endpoint::kPartPut && r->status == 200) {
        sent_after_restart.push_back(r->part_numbers.at(0));
      }
    }
    EXPECT_EQ(sent_after_restart, (std::vector<std::uint32_t>{1, 2, 3}));
    const auto row = testing::read_job(db_path(), id);
    EXPECT_EQ(row.status, "done");
    EXPECT_EQ(row.upload_id, created_last);
    if (first_id) {
      EXPECT_NE(row.upload_id, first_id);
    }
    EXPECT_EQ(row.parts, 3);
    EXPECT_EQ(logs.lines_with("starting it again from part 1").size(), 1u);
  }
}

TEST_F(ProcessJob, BackendForgettingTheRestartedUploadTooEndsTheCall) {
  add_file("video.mp4", testing::patterned_bytes(9 * kMiB, 30));
  fake.forget_first_upload_of_each_key();
  fake.push_fault(Endpoint::kComplete, Fault::status_of(404));
  auto got = run(claim());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<UploadError::NoSuchUpload>());
  EXPECT_EQ(got.error().to_string(), "upload no longer known to the backend: HTTP 404 Not Found: ");
  EXPECT_EQ(fake.count(Endpoint::kCreate), 2u);
}

}  // namespace
}  // namespace qv_upload::worker
