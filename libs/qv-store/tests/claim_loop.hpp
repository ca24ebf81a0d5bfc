// The claiming side of the concurrency test, shared by its threads and its helper process.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "qv_store/store.hpp"

namespace qv_store::testing {

// Under this much contention SQLite's polling busy handler can let a waiter starve past
// the time-out; such a failure leaves nothing behind, so the loop simply tries again.
inline bool is_busy(const StoreError& error) { return (error.sqlite_code() & 0xff) == SQLITE_BUSY; }

// Claims and settles jobs until `total` jobs of `session` are done, calling `on_claim`
// with each claimed id. Returns the first error other than busy, or empty when done.
inline std::string claim_until_done(const Store& store, const std::string& session,
                                    std::size_t total,
                                    const std::function<void(std::int64_t)>& on_claim) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto job = store.claim_next_upload(1);
    if (!job) {
      if (!is_busy(job.error())) return "claim: " + job.error().to_string();
      continue;
    }
    if (*job) {
      on_claim((*job)->id);
      std::this_thread::sleep_for(1ms);  // the upload's work
      for (;;) {
        auto done = store.mark_upload_done((*job)->id, 2);
        if (done) break;
        if (!is_busy(done.error())) return "done: " + done.error().to_string();
      }
      continue;
    }
    auto finished = store.completed_upload_paths(session);
    if (!finished) {
      if (!is_busy(finished.error())) return "list: " + finished.error().to_string();
      continue;
    }
    if (finished->size() >= total) return {};
    std::this_thread::sleep_for(2ms);
  }
  return "gave up waiting";
}

}  // namespace qv_store::testing
