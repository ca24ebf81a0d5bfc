// Claim throughput with 10,000 queued jobs: Store::claim_next_upload beside the same claim
// transaction written directly against SQLite with its statements prepared once, on the
// same file in the same run. Each claimed batch is put back to pending outside the timing,
// so the queue holds between 9,000 and 10,000 due jobs throughout.
//
// A claim waits on the disk (the journal's syncs), so rates are per wall-clock second, and
// BM_ClaimStoreVsBare alternates the two claims one by one so that both see the same disk.
// Set TMPDIR=/dev/shm to take the disk out and compare the CPU cost alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "qv_store/store.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace {

constexpr int kQueuedJobs = 10'000;
constexpr int kBatch = 1'000;
constexpr std::int64_t kNow = 100;

class Database {
 public:
  Database() {
    if (!qv_store::Store::open(path())) std::abort();
    if (sqlite3_open(path().c_str(), &raw_) != SQLITE_OK) std::abort();
    sqlite3_busy_timeout(raw_, 5000);
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(kQueuedJobs) +
         ") INSERT INTO upload_jobs (session_id, file_name, key, local_path, total_bytes, "
         "part_size, status, attempts, next_attempt_ms, created_at_ms, updated_at_ms) "
         "SELECT 'session-' || (i / 7), 'file-' || i, 'sessions/u/s/file-' || i, "
         "'/data/s/file-' || i, 1000000, 5242880, 'pending', 0, 0, 1, 1 FROM n");
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { sqlite3_close(raw_); }

  std::filesystem::path path() const { return dir_.path() / "quen-lo.db"; }

  void exec(const std::string& sql) const {
    if (sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void requeue() const { exec("UPDATE upload_jobs SET status = 'pending'"); }

 private:
  qv_support::testing::TempDir dir_{"qv-store-bench"};
  sqlite3* raw_ = nullptr;
};

Database& database() {
  static Database db;
  return db;
}

// The floor: the claim transaction with every statement prepared once, reading only the id.
class BareClaimer {
 public:
  explicit BareClaimer(const std::filesystem::path& path) {
    sqlite3_open_v2(path.c_str(), &conn_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(conn_, 5000);
    sqlite3_prepare_v2(conn_, "BEGIN IMMEDIATE", -1, &begin_, nullptr);
    sqlite3_prepare_v2(conn_,
                       "SELECT id FROM upload_jobs WHERE status = 'pending' AND "
                       "next_attempt_ms <= ?1 ORDER BY next_attempt_ms, id LIMIT 1",
                       -1, &select_, nullptr);
    sqlite3_prepare_v2(conn_,
                       "UPDATE upload_jobs SET status = 'uploading', updated_at_ms = ?2 "
                       "WHERE id = ?1",
                       -1, &update_, nullptr);
    sqlite3_prepare_v2(conn_, "COMMIT", -1, &commit_, nullptr);
  }
  BareClaimer(const BareClaimer&) = delete;
  BareClaimer& operator=(const BareClaimer&) = delete;
  ~BareClaimer() {
    for (auto* stmt : {begin_, select_, update_, commit_}) sqlite3_finalize(stmt);
    sqlite3_close(conn_);
  }

  bool claim() {
    sqlite3_step(begin_);
    sqlite3_reset(begin_);
    sqlite3_bind_int64(select_, 1, kNow);
    if (sqlite3_step(select_) != SQLITE_ROW) {
      sqlite3_reset(select_);
      sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    const sqlite3_int64 id = sqlite3_column_int64(select_, 0);
    sqlite3_reset(select_);
    sqlite3_bind_int64(update_, 1, id);
    sqlite3_bind_int64(update_, 2, kNow);
    sqlite3_step(update_);
    sqlite3_reset(update_);
    const bool committed = sqlite3_step(commit_) == SQLITE_DONE;
    sqlite3_reset(commit_);
    return committed;
  }

 private:
  sqlite3* conn_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

bool store_claim(const qv_store::Store& store) {
  auto job = store.claim_next_upload(kNow);
  benchmark::DoNotOptimize(job);
  return job && job->has_value();
}

// Puts the claimed jobs back every kBatch claims, outside the timing.
void refill(benchmark::State& state, int& in_batch, int claims = 1) {
  in_batch += claims;
  if (in_batch < kBatch) return;
  state.PauseTiming();
  database().requeue();
  in_batch = 0;
  state.ResumeTiming();
}

void BM_StoreClaimNextUpload(benchmark::State& state) {
  database().requeue();
  auto store = qv_store::Store::open(database().path());
  if (!store) {
    state.SkipWithError(store.error().to_string().c_str());
    return;
  }
  int in_batch = 0;
  for (auto _ : state) {
    if (!store_claim(*store)) {
      state.SkipWithError("claim failed");
      return;
    }
    refill(state, in_batch);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareClaimTransaction(benchmark::State& state) {
  database().requeue();
  BareClaimer bare(database().path());
  int in_batch = 0;
  for (auto _ : state) {
    if (!bare.claim()) {
      state.SkipWithError("bare claim failed");
      return;
    }
    refill(state, in_batch);
  }
  state.SetItemsProcessed(state.iterations());
}

// One store claim and one bare claim per iteration, each timed on its own.
void BM_ClaimStoreVsBare(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  database().requeue();
  auto store = qv_store::Store::open(database().path());
  if (!store) {
    state.SkipWithError(store.error().to_string().c_str());
    return;
  }
  BareClaimer bare(database().path());
  Clock::duration store_time{};
  Clock::duration bare_time{};
  int in_batch = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool store_ok = store_claim(*store);
    const auto t1 = Clock::now();
    const bool bare_ok = bare.claim();
    const auto t2 = Clock::now();
    if (!store_ok || !bare_ok) {
      state.SkipWithError("claim failed");
      return;
    }
    store_time += t1 - t0;
    bare_time += t2 - t1;
    refill(state, in_batch, 2);
  }
  const double n = static_cast<double>(state.iterations());
  const double store_s = std::chrono::duration<double>(store_time).count();
  const double bare_s = std::chrono::duration<double>(bare_time).count();
  state.counters["store_claims_per_s"] = n / store_s;
  state.counters["bare_claims_per_s"] = n / bare_s;
  state.counters["store_vs_bare"] = bare_s / store_s;
}

BENCHMARK(BM_StoreClaimNextUpload)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareClaimTransaction)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ClaimStoreVsBare)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();
