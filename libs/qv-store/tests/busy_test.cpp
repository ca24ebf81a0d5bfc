// Two connections meeting in one file: the busy time-out and the write lock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "qv_store/store.hpp"
#include "test_support.hpp"

namespace qv_store {
namespace {

using namespace std::chrono_literals;
using testing::db_path;
using testing::RawDb;
using testing::TempDir;

TEST(StoreBusy, WritesGiveUpAfterTheBusyTimeoutWhileAnotherConnectionHoldsTheWriteLock) {
  TempDir dir;
  auto writer = Store::open(db_path(dir));
  auto claimer = Store::open(db_path(dir));
  ASSERT_TRUE(writer && claimer);
  ASSERT_TRUE(writer->enqueue_upload({"s", "f", "k", "p", 1, 1}, 1));

  RawDb holder(db_path(dir));
  holder.must("BEGIN IMMEDIATE");

  std::expected<void, StoreError> written;
  std::expected<std::optional<UploadJob>, StoreError> claimed;
  std::chrono::steady_clock::duration waited{};
  {
    const auto start = std::chrono::steady_clock::now();
    std::jthread claim_thread([&] { claimed = claimer->claim_next_upload(10); });
    written = writer->set_setting("ui.theme", "dark");
    claim_thread.join();
    waited = std::chrono::steady_clock::now() - start;
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "sqlite error: database is locked");
  EXPECT_EQ(written.error().sqlite_code() & 0xff, SQLITE_BUSY);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().to_string(), "sqlite error: database is locked");
  // Both waited for the lock rather than failing at once.
  EXPECT_GE(waited, 4s);

  holder.must("COMMIT");
  // The failed claim left no transaction behind: the job is still claimable, and another
  // connection can take the exclusive lock at once.
  holder.expect_no_lock_held();
  auto job = claimer->claim_next_upload(10);
  ASSERT_TRUE(job && job->has_value());
  EXPECT_TRUE(writer->set_setting("ui.theme", "dark"));
}

TEST(StoreBusy, AWriterWaitsForALockReleasedWithinTheTimeout) {
  TempDir dir;
  auto store = Store::open(db_path(dir));
  ASSERT_TRUE(store);
  RawDb holder(db_path(dir));
  holder.must("BEGIN IMMEDIATE; INSERT INTO settings VALUES ('held', '\"x\"')");
  std::jthread release([&] {
    std::this_thread::sleep_for(300ms);
    holder.must("COMMIT");
  });
  auto id = store->enqueue_upload({"s", "f", "k", "p", 1, 1}, 1);
  EXPECT_TRUE(id) << id.error().to_string();
  release.join();
  EXPECT_EQ(store->setting("held").value(), "x");
}

}  // namespace
}  // namespace qv_store
