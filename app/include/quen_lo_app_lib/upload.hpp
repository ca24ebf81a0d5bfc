// The shell's side of the upload pipeline: turning a submitted session's files into upload
// jobs, and starting the background upload worker. The shell and the worker meet only in the
// database's upload job table, the token provider and the shutdown signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quen_lo_app_lib/token_cell.hpp"
#include "qv_schema/session_files.hpp"
#include "qv_store/error.hpp"
#include "qv_store/records.hpp"
#include "qv_store/store.hpp"
#include "qv_support/watch.hpp"

namespace quen_lo_app_lib::upload {

// One record per session file (qv_schema::session_files::kAll, in that order) that exists
// (following links), is a regular file and is not empty: key "sessions/<user>/<session>/<file>",
// the file's path (invalid UTF-8 replaced), its size and its part size (the largest,
// 5368709120, with an error log when the file is too large for the part-count cap). Reads only
// file metadata; never fails. Any thread.
std::vector<qv_store::NewUpload> uploads_for_session(const std::filesystem::path& session_dir,
                                                     std::string_view session_id,
                                                     std::string_view user_id);

// Enqueues a session's records (from uploads_for_session) on `store`, the caller's connection
// (the shell passes the recorder's), in one transaction and all with `now_ms`
// (qv_upload::worker::now_ms), so the worker never sees part of a session and marks it
// uploaded while one of its files was never queued. Returns the job ids in record order (an
// existing job for the same session and file keeps its row and gives its id). On failure nothing
// is enqueued and the error is returned for the caller to report; enqueueing again is safe. Logs
// nothing. Uses `store` from the calling thread only, like every use of a Store.
[[nodiscard]] std::expected<std::vector<std::int64_t>, qv_store::StoreError>
enqueue_session_uploads(const qv_store::Store& store, std::span<const qv_store::NewUpload> records,
                        std::int64_t now_ms);

// Sessions that a previous run left unsent, settled at start-up so that everything recorded can
// be sent: every Stopped or Reviewing row (a recording settled after a crash, a stop whose submit
// failed) is submitted as a stop submits it (its files queued under `user_id` in one
// transaction, then its row Submitted), and every Submitted row not marked uploaded that has no
// job left to finish (its folder vanished before anything was queued, or its last job ended with
// the worker) is settled as the worker settles a finished session. Without `user_id` (signed in
// but no profile) stopped sessions stay as they are. Call on the recorder's store before any
// recording starts and before the worker runs. Failures are logged per session, never returned.
struct LeftSessions {
  std::vector<std::string> submitted;  // ids, in list order
  std::vector<std::string> settled;
};
LeftSessions submit_left_sessions(const qv_store::Store& store,
                                  const std::filesystem::path& sessions_dir,
                                  const std::optional<std::string>& user_id, std::int64_t now_ms);

// The running upload worker thread. Not copyable; owned by the shell's state.
class WorkerHandle {
 public:
  WorkerHandle(WorkerHandle&&) noexcept = default;
  WorkerHandle& operator=(WorkerHandle&&) = delete;
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;
  // Joins a thread that was neither joined nor left behind: set the shutdown signal first.
  ~WorkerHandle();

  // Waits up to `limit` for the thread to end (set the shutdown signal first). True: it ended
  // and was joined. False: it is still running (in a request) and is left behind, detached;
  // the process may exit without it.
  bool join_for(std::chrono::milliseconds limit);

 private:
  friend std::expected<WorkerHandle, std::string> spawn_worker(std::filesystem::path, std::string,
                                                               TokenProvider,
                                                               qv_support::WatchReceiver<bool>);
  WorkerHandle(std::thread thread, std::future<void> finished)
      : thread_(std::move(thread)), finished_(std::move(finished)) {}
  std::thread thread_;
  std::future<void> finished_;
};

// Starts the worker thread "qv-upload-worker" (on Linux its first 15 bytes, the kernel's limit)
// with everything moved into it and returns at once. The thread opens its own connection to
// `db_path`, refuses to run when another worker holds the database, reads the token through
// `token_provider` before every upload API request under `base_url`, and ends once `shutdown`
// is true (at the top of its loop, between two parts, or while idle; never mid-request).
// Fails with the operating system's text when the thread cannot be created. Called once by the
// shell's set-up.
[[nodiscard]] std::expected<WorkerHandle, std::string> spawn_worker(
    std::filesystem::path db_path, std::string base_url, TokenProvider token_provider,
    qv_support::WatchReceiver<bool> shutdown);

}  // namespace quen_lo_app_lib::upload
