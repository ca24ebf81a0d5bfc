// The upload worker: one background thread that claims due upload jobs from the local store one
// at a time, sends each file to object storage as a multipart upload through presigned addresses
// (resuming from the parts recorded by earlier attempts), settles the outcome (done, deferred
// with exponential backoff, or failed with an abort of the upload), marks finished sessions
// uploaded and deletes their uploaded media except metadata.json.
//
// Everything here runs on the worker thread except now_ms (any thread). The worker meets other
// threads only in the database file, the TokenProvider and the shutdown signal. At most one
// worker runs per database file: the thread holds an advisory lock beside it for its life.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_schema/upload.hpp"
#include "qv_store/store.hpp"
#include "qv_support/watch.hpp"
#include "qv_upload/backend.hpp"
#include "qv_upload/client.hpp"
#include "qv_upload/error.hpp"
#include "qv_upload/http.hpp"
#include "qv_upload/plan.hpp"

namespace qv_upload::worker {

// Wall-clock milliseconds since the Unix epoch: the system clock read once per process, then
// advanced by the monotonic clock, so it never goes backwards within a run. Any thread.
std::int64_t now_ms();

struct BackoffPolicy {
  std::int64_t base_ms = 1000;
  std::int64_t max_ms = 60000;
  std::int64_t max_attempts = 10;

  // min(max_ms, base_ms * 2^min(max(attempts, 0), 30)), the product saturating.
  std::int64_t delay_ms(std::int64_t attempts) const;
};

// The timings of the loop; tests shrink them.
struct LoopTimings {
  BackoffPolicy backoff{};
  std::chrono::milliseconds poll_interval{5000};
  // Least time between two re-queues of stuck jobs while idle.
  std::chrono::milliseconds requeue_interval{60000};
};

// How process_job ended when it did not fail.
enum class JobEnd {
  kDone,         // uploaded, completed and marked done
  kInterrupted,  // stopped between two parts on the shutdown signal; the row is left uploading
};

enum class StepOutcome { Idle, Processed, Interrupted };

// Smallest part object storage accepts (all parts but the last).
inline constexpr std::uint64_t kMinPartSize = 5242880;
// Re-signings of refused part addresses allowed per process_job call.
inline constexpr std::uint32_t kResignLimit = 2;
// Fresh starts of a multipart upload the backend forgot, per process_job call: one per such
// answer, bounded so that a backend forgetting every upload it starts costs an attempt each
// time instead of holding the worker in a loop.
inline constexpr std::uint32_t kRestartLimit = 1;

// Uploads the claimed `job` from wherever earlier attempts left it: an empty object by one
// presigned PUT; otherwise create (or re-sign the missing parts of) the multipart upload, send
// each remaining part (recording it the moment it is accepted; shutdown checked before each),
// re-sign at most twice on 403, complete, and mark the job done with `claim_ms`. An upload the
// backend no longer knows (UploadError::NoSuchUpload on signing, a part PUT or completion) is
// forgotten in the store and started again from part 1 under a new id, kRestartLimit times per
// call, without counting as a failure. The file must
// still have the job's size (UploadError::SizeMismatch otherwise). Parts are streamed from the
// file while they are sent (memory stays a small fixed buffer whatever the part size), one PUT
// at a time; each PUT runs on a short-lived helper thread so that recording the previous part
// overlaps it. `shutdown`
// may be null (never interrupted). Errors are returned unchanged; what was recorded before stays.
[[nodiscard]] std::expected<JobEnd, UploadError> process_job(
    const qv_store::Store& store, backend::UploadBackend& backend, PartUploader& uploader,
    const qv_store::UploadJob& job, std::int64_t claim_ms,
    const qv_support::WatchReceiver<bool>* shutdown);

// Records the outcome of one processed job with `now`: a finished job may complete its session
// (settle_session); a failed one is deferred with backoff, or at max_attempts (or at once when
// the error is permanent) failed, its earlier multipart upload aborted and forgotten. Fails
// only with a store error; a failed job is marked failed even when forgetting its aborted
// upload fails (the upload id then stays, and that store error is returned).
[[nodiscard]] std::expected<void, UploadError> settle_outcome(
    const qv_store::Store& store, backend::UploadBackend& backend, const BackoffPolicy& policy,
    const qv_store::UploadJob& job, const std::expected<JobEnd, UploadError>& outcome,
    std::int64_t now);

// One turn: claim, process, settle.
[[nodiscard]] std::expected<StepOutcome, UploadError> step(
    const qv_store::Store& store, backend::UploadBackend& backend, PartUploader& uploader,
    const BackoffPolicy& policy, const qv_support::WatchReceiver<bool>& shutdown);

// Settles a session whose jobs are all done: reclaim_local_media, then marks it uploaded.
// Idempotent, so a session whose settling a crash cut short is simply settled again. Fails
// only with the store error of the mark.
[[nodiscard]] std::expected<void, UploadError> settle_session(const qv_store::Store& store,
                                                              std::string_view session_id);

// Settles every session that is not marked uploaded although all its jobs are done (the
// worker ended between a session's last job and its settling). Errors are logged.
void settle_finished_sessions(const qv_store::Store& store);

// The loop: re-queue stuck jobs, settle finished sessions, then turns until the shutdown signal
// is true (read at the top of every turn, before every part, and waking the idle wait) or a job
// is interrupted. A closed signal also ends it. Never fails; every error is logged and the loop
// goes on.
void run_worker(const qv_store::Store& store, backend::UploadBackend& backend,
                PartUploader& uploader, const LoopTimings& timings,
                qv_support::WatchReceiver<bool> shutdown);

// Deletes the uploaded files of the session's done jobs except metadata.json; only regular files
// directly inside a directory named after the session id. Failures are logged, never returned.
void reclaim_local_media(const qv_store::Store& store, std::string_view session_id);

// Everything the worker thread needs, moved into it.
struct WorkerConfig {
  std::filesystem::path db_path;
  std::string base_url;
  TokenProvider token_provider;
  qv_support::WatchReceiver<bool> shutdown;
  LoopTimings timings{};
  http::HttpOptions http{};
};

// The body of the worker thread: opens its own store connection (creating and migrating the
// database when needed), takes the database's worker lock (held by another worker: logged, the
// thread ends), builds the HTTP client, backend and uploader, and runs run_worker. Every
// start-up failure is logged once and ends the thread with the queue untouched. Catches
// everything; never throws.
void run_worker_thread(WorkerConfig config) noexcept;

// The path of the advisory lock file that keeps a second worker off `db_path`.
std::filesystem::path worker_lock_path(const std::filesystem::path& db_path);

}  // namespace qv_upload::worker
