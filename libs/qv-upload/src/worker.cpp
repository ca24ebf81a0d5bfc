#include "qv_upload/worker.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>

#include "qv_schema/session_files.hpp"
#include "qv_support/log.hpp"
#include "qv_support/os_error.hpp"
#include "qv_support/try.hpp"

namespace qv_upload::worker {
namespace {

std::shared_ptr<spdlog::logger> worker_log() { return qv_support::log::get("qv_upload::worker"); }

// Fails the job for good: aborts the multipart upload an earlier attempt started and, once the
// abort is accepted, forgets it so a user's retry starts afresh instead of failing against it.
// The job is marked failed whatever became of the abort and the forgetting; when the id could
// not be cleared it stays, and the failure to clear it is this call's error once the job is
// marked.
std::expected<void, UploadError> fail_for_good(const qv_store::Store& store,
                                               backend::UploadBackend& backend,
                                               const qv_store::UploadJob& job,
                                               std::int64_t attempts, const std::string& text,
                                               std::int64_t now) {
  auto log = worker_log();
  log->error("upload failed permanently job={} attempts={} error={}", job.id, attempts, text);
  std::optional<UploadError> forget_error;
  if (job.upload_id) {
    if (auto aborted = backend.abort(job.key, *job.upload_id); !aborted) {
      log->warn("aborting failed upload errored job={} error={}", job.id,
                aborted.error().to_string());
    } else if (auto forgot = store.forget_upload(job.id, now); !forgot) {
      forget_error = UploadError(forgot.error());
    }
  }
  if (auto failed = store.fail_upload(job.id, text, now); !failed) {
    return std::unexpected(UploadError(failed.error()));
  }
  if (forget_error) return std::unexpected(std::move(*forget_error));
  return {};
}

}  // namespace

std::expected<void, UploadError> settle_outcome(const qv_store::Store& store,
                                                backend::UploadBackend& backend,
                                                const BackoffPolicy& policy,
                                                const qv_store::UploadJob& job,
                                                const std::expected<JobEnd, UploadError>& outcome,
                                                std::int64_t now) {
  if (outcome) {
    if (*outcome == JobEnd::kInterrupted) return {};
    worker_log()->info("upload complete job={} key={}", job.id, job.key);
    auto unfinished = store.unfinished_uploads_for_session(job.session_id);
    if (!unfinished) return std::unexpected(UploadError(unfinished.error()));
    if (*unfinished == 0) return settle_session(store, job.session_id);
    return {};
  }
  const UploadError& error = outcome.error();
  const std::string text = error.to_string();
  const std::int64_t attempts = job.attempts + 1;
  if (attempts >= policy.max_attempts || error.is_permanent()) {
    return fail_for_good(store, backend, job, attempts, text, now);
  }
  const std::int64_t delay = policy.delay_ms(attempts);
  worker_log()->warn("upload deferred job={} attempts={} retry_in_ms={} error={}", job.id, attempts,
                     delay, text);
  std::int64_t next = 0;
  if (__builtin_add_overflow(now, delay, &next)) next = std::numeric_limits<std::int64_t>::max();
  if (auto deferred = store.defer_upload(job.id, text, next, now); !deferred) {
    return std::unexpected(UploadError(deferred.error()));
  }
  return {};
}

std::expected<StepOutcome, UploadError> step(const qv_store::Store& store,
                                             backend::UploadBackend& backend,
                                             PartUploader& uploader, const BackoffPolicy& policy,
                                             const qv_support::WatchReceiver<bool>& shutdown) {
  const std::int64_t now = now_ms();
  auto claimed = store.claim_next_upload(now);
  if (!claimed) return std::unexpected(UploadError(claimed.error()));
  if (!*claimed) return StepOutcome::Idle;
  const qv_store::UploadJob& job = **claimed;
  const auto outcome = process_job(store, backend, uploader, job, now, &shutdown);
  const std::int64_t now2 = now_ms();
  QV_TRY(settle_outcome(store, backend, policy, job, outcome, now2));
  return outcome && *outcome == JobEnd::kInterrupted ? StepOutcome::Interrupted
                                                     : StepOutcome::Processed;
}

std::expected<void, UploadError> settle_session(const qv_store::Store& store,
                                                std::string_view session_id) {
  // Media first, the mark last: a session left unmarked by a crash is found and settled again
  // at the next start, and deleting what is already gone is harmless.
  reclaim_local_media(store, session_id);
  if (auto marked = store.mark_session_uploaded(session_id); !marked) {
    return std::unexpected(UploadError(marked.error()));
  }
  return {};
}

void settle_finished_sessions(const qv_store::Store& store) {
  auto log = worker_log();
  auto sessions = store.finished_unsettled_sessions();
  if (!sessions) {
    log->error("failed to list finished sessions on startup error={}",
               sessions.error().to_string());
    return;
  }
  for (const auto& id : *sessions) {
    if (auto settled = settle_session(store, id); !settled) {
      log->error("failed to settle finished session on startup session={} error={}", id,
                 settled.error().to_string());
    }
  }
}

void run_worker(const qv_store::Store& store, backend::UploadBackend& backend,
                PartUploader& uploader, const LoopTimings& timings,
                qv_support::WatchReceiver<bool> shutdown) {
  auto log = worker_log();
  if (auto moved = store.requeue_stuck_uploads(now_ms()); !moved) {
    log->error("failed to requeue stuck uploads on startup error={}", moved.error().to_string());
  }
  settle_finished_sessions(store);
  auto last_requeue = std::chrono::steady_clock::now();
  while (!shutdown.current()) {
    auto outcome = step(store, backend, uploader, timings.backoff, shutdown);
    if (outcome && *outcome == StepOutcome::Processed) continue;
    if (outcome && *outcome == StepOutcome::Interrupted) break;
    if (!outcome) log->error("upload worker step errored error={}", outcome.error().to_string());

    if (std::chrono::steady_clock::now() - last_requeue >= timings.requeue_interval) {
      if (auto moved = store.requeue_stuck_uploads(now_ms()); !moved) {
        log->error("periodic requeue of stuck uploads failed error={}", moved.error().to_string());
      } else if (*moved != 0) {
        log->warn("requeued stuck uploads count={}", *moved);
      }
      last_requeue = std::chrono::steady_clock::now();
    }
    // The shell keeps the sender for the life of the process; a closed signal means nobody can
    // ever stop us, so stop now rather than spin.
    if (shutdown.wait_changed_for(timings.poll_interval) == qv_support::WatchWait::kClosed) break;
  }
  log->info("upload worker stopped");
}

void reclaim_local_media(const qv_store::Store& store, std::string_view session_id) {
  auto log = worker_log();
  auto completed = store.completed_upload_paths(session_id);
  if (!completed) {
    log->warn("could not list uploaded files to reclaim disk session={} error={}", session_id,
              completed.error().to_string());
    return;
  }
  for (const auto& file : *completed) {
    if (file.file_name == qv_schema::session_files::kMetadata) continue;
    const auto refuse = [&] {
      log->warn("refusing to reclaim a path outside the session dir session={} path={}", session_id,
                file.local_path);
    };
    const auto cannot_delete = [&](int err) {
      if (err == ENOENT) return;  // already gone
      log->warn(
          "failed to delete uploaded artifact; leaving it on disk session={} path={} error={}",
          session_id, file.local_path, qv_support::os_error_text(err));
    };
    const std::filesystem::path path(file.local_path);
    const std::filesystem::path parent = path.parent_path();
    // Only a plain "<anything>/<session id>/<name>" path qualifies; "." and ".." would let the
    // last component name one directory while the path reaches another.
    bool inside = path.has_parent_path() && parent.filename() == session_id &&
                  path.filename() == file.file_name;
    for (const auto& component : path) {
      if (component == "." || component == "..") inside = false;
    }
    if (!inside) {
      refuse();
      continue;
    }
    // Open the session directory itself without following a link in its place, then look at
    // the entry without following it either: only a regular file is ever removed.
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
      cannot_delete(errno);
      continue;
    }
    struct stat st {};
    const std::string name = path.filename().string();
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      cannot_delete(errno);
    } else if (!S_ISREG(st.st_mode)) {
      refuse();
    } else if (::unlinkat(dir, name.c_str(), 0) == 0) {
      log->debug("reclaimed uploaded artifact session={} path={}", session_id, file.local_path);
    } else {
      cannot_delete(errno);
    }
    ::close(dir);
  }
}

std::filesystem::path worker_lock_path(const std::filesystem::path& db_path) {
  auto path = db_path;
  path += ".upload-worker.lock";
  return path;
}

namespace {

// An exclusive advisory lock held for the worker thread's life. flock binds to the open file
// description, so a second worker is refused whether it lives in this process or another, and
// the lock goes away with the process however it ends.
class WorkerLock {
 public:
  enum class Fail { kHeld, kOs };
  static std::expected<WorkerLock, std::pair<Fail, int>> acquire(
      const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::pair{Fail::kOs, errno});
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::pair{err == EWOULDBLOCK ? Fail::kHeld : Fail::kOs, err});
    }
    return WorkerLock(fd);
  }
  WorkerLock(WorkerLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WorkerLock& operator=(WorkerLock&&) = delete;
  ~WorkerLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit WorkerLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

void run_worker_thread(WorkerConfig config) noexcept {
  try {
    auto app_log = qv_support::log::get("quen_lo_app_lib::upload");
    auto store = qv_store::Store::open(config.db_path);
    if (!store) {
      app_log->error("upload worker failed to open store; not starting error={}",
                     store.error().to_string());
      return;
    }
    auto lock = WorkerLock::acquire(worker_lock_path(config.db_path));
    if (!lock) {
      if (lock.error().first == WorkerLock::Fail::kHeld) {
        app_log->warn("another upload worker is running on this database; not starting");
      } else {
        app_log->error("upload worker failed to take its database lock; not starting error={}",
                       qv_support::os_error_text(lock.error().second));
      }
      return;
    }
    auto client = http::HttpClient::create(config.http);
    if (!client) {
      app_log->error("upload worker failed to build http client; not starting error={}",
                     client.error().to_string());
      return;
    }
    auto backend = http::HttpBackend::with_token_provider(*client, std::move(config.base_url),
                                                          std::move(config.token_provider));
    HttpPartUploader uploader(*client);
    run_worker(*store, backend, uploader, config.timings, std::move(config.shutdown));
  } catch (const std::exception& e) {
    qv_support::log::get("qv_upload::worker")->error("upload worker crashed error={}", e.what());
  } catch (...) {
    qv_support::log::get("qv_upload::worker")->error("upload worker crashed error=unknown");
  }
}

}  // namespace qv_upload::worker
