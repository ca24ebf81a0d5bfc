#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <system_error>

#include "qv_support/log.hpp"
#include "qv_support/os_error.hpp"
#include "qv_support/try.hpp"
#include "qv_upload/worker.hpp"

namespace qv_upload::worker {
namespace {

namespace schema = qv_schema::upload;
using qv_upload::plan::PartPlan;

UploadError io_error(int err) {
  return UploadError(UploadError::Io{qv_support::os_error_text(err)});
}

class ReadOnlyFile {
 public:
  static std::expected<ReadOnlyFile, UploadError> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(errno));
    return ReadOnlyFile(fd);
  }
  ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<std::uint64_t, UploadError> size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(io_error(errno));
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(UploadError(UploadError::Io{"not a regular file"}));
    }
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Reads up to out.size() bytes at `offset`; 0 only at the end of the file.
  std::expected<std::size_t, UploadError> read_at(std::uint64_t offset,
                                                  std::span<std::byte> out) const {
    for (;;) {
      const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(io_error(errno));
    }
  }

 private:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  int fd_;
};

// One planned part of the job's file, read while its PUT sends it: no part is ever held in
// memory whole, and reading overlaps sending.
class FilePartBody final : public PartBody {
 public:
  FilePartBody(const ReadOnlyFile& file, const PartPlan& part) : file_(file), part_(part) {}
  std::uint64_t size() const override { return part_.len; }
  void rewind() override { pos_ = 0; }
  std::expected<std::size_t, UploadError> read(std::span<std::byte> out) override {
    const std::uint64_t left = part_.len - pos_;
    if (left == 0) return 0;
    if (out.size() > left) out = out.first(static_cast<std::size_t>(left));
    QV_TRY_ASSIGN(auto n, file_.read_at(part_.offset + pos_, out));
    if (n == 0) return std::unexpected(UploadError(UploadError::Io{"early eof"}));
    pos_ += n;
    return n;
  }

 private:
  const ReadOnlyFile& file_;
  PartPlan part_;
  std::uint64_t pos_ = 0;
};

bool shutting_down(const qv_support::WatchReceiver<bool>* shutdown) {
  return shutdown != nullptr && shutdown->current();
}

// A file that still exists with bytes in it must not be "uploaded" as the empty object it was
// queued as, or its contents would be deleted unseen.
std::expected<void, UploadError> check_still_empty(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
  return std::unexpected(
      UploadError(UploadError::SizeMismatch{0, static_cast<std::uint64_t>(st.st_size)}));
}

std::vector<std::uint32_t> part_numbers(std::span<const PartPlan> parts) {
  std::vector<std::uint32_t> numbers;
  numbers.reserve(parts.size());
  for (const auto& part : parts) numbers.push_back(part.part_number);
  return numbers;
}

struct Urls {
  std::string upload_id;
  std::vector<schema::SignedPart> urls;
};

std::expected<Urls, UploadError> obtain_urls(
    const qv_store::Store& store, backend::UploadBackend& backend, const qv_store::UploadJob& job,
    std::span<const PartPlan> plan, std::span<const PartPlan> remaining, std::int64_t claim_ms) {
  if (!job.upload_id) {
    QV_TRY_ASSIGN(auto created, backend.create(job.key, static_cast<std::uint32_t>(plan.size())));
    if (created.part_urls.size() != plan.size()) {
      return std::unexpected(UploadError(
          UploadError::Backend{fmt::format("backend returned {} presigned URLs for {} parts",
                                           created.part_urls.size(), plan.size())}));
    }
    if (auto stored = store.set_upload_id(job.id, created.upload_id, claim_ms); !stored) {
      return std::unexpected(UploadError(stored.error()));
    }
    Urls out{std::move(created.upload_id), {}};
    out.urls.reserve(remaining.size());
    for (const auto& part : remaining) {
      out.urls.push_back({part.part_number, std::move(created.part_urls[part.part_number - 1])});
    }
    return out;
  }
  if (remaining.empty()) return Urls{*job.upload_id, {}};
  QV_TRY_ASSIGN(auto signed_parts,
                backend.sign_parts(job.key, *job.upload_id, part_numbers(remaining)));
  return Urls{*job.upload_id, std::move(signed_parts)};
}

// Opens the file for the parts still to send. Sending a file that changed since it was queued
// would upload (and later delete) something other than what was recorded, so its size must
// still be the job's; checked before any request is made for it.
std::expected<ReadOnlyFile, UploadError> open_job_file(const qv_store::UploadJob& job) {
  QV_TRY_ASSIGN(auto file, ReadOnlyFile::open(job.local_path));
  QV_TRY_ASSIGN(auto size, file.size());
  if (size != static_cast<std::uint64_t>(job.total_bytes)) {
    return std::unexpected(
        UploadError(UploadError::SizeMismatch{static_cast<std::uint64_t>(job.total_bytes), size}));
  }
  return file;
}

// One part's PUT, running on a helper thread so that the durable record of the part before it
// (a database commit) overlaps it instead of stalling the upload. Still one PUT at a time: the
// worker thread only touches the store meanwhile, and always waits for the result (destroying
// the object waits too, so a PUT is never cut off).
class PartInFlight {
 public:
  PartInFlight(PartUploader& uploader, const ReadOnlyFile& file, const PartPlan& part,
               std::string url)
      : body_(file, part) {
    auto put = [&uploader, this, url = std::move(url), number = part.part_number] {
      return uploader.put_part(url, number, body_);
    };
    try {
      // A copy: should the thread not start, `put` must still hold the address.
      result_ = std::async(std::launch::async, put);
    } catch (const std::system_error&) {
      result_ = std::async(std::launch::deferred, std::move(put));  // no thread: run it inline
    }
  }
  PartInFlight(const PartInFlight&) = delete;
  PartInFlight& operator=(const PartInFlight&) = delete;

  // Waits for the PUT; the ETag or its error. Called once.
  std::expected<std::string, UploadError> get() { return result_.get(); }

 private:
  FilePartBody body_;  // read by the PUT; outlives it (result_ is destroyed, and waited for, first)
  std::future<std::expected<std::string, UploadError>> result_;
};

std::expected<JobEnd, UploadError> put_remaining_parts(
    const qv_store::Store& store, backend::UploadBackend& backend, PartUploader& uploader,
    const qv_store::UploadJob& job, const ReadOnlyFile& file, const std::string& upload_id,
    std::vector<schema::SignedPart> urls, std::span<const PartPlan> remaining,
    const qv_support::WatchReceiver<bool>* shutdown) {
  auto log = qv_support::log::get("qv_upload::worker");
  const auto interrupted = [&] {
    log->info("upload interrupted by shutdown between parts job={} key={}", job.id, job.key);
    return JobEnd::kInterrupted;
  };
  // Starts the PUT of remaining part `i` with the address the current list gives it.
  const auto start =
      [&](std::size_t i) -> std::expected<std::unique_ptr<PartInFlight>, UploadError> {
    const PartPlan& part = remaining[i];
    const auto url = std::find_if(urls.begin(), urls.end(), [&](const schema::SignedPart& u) {
      return u.part_number == part.part_number;
    });
    if (url == urls.end()) {
      return std::unexpected(UploadError(
          UploadError::Backend{fmt::format("no presigned URL for part {}", part.part_number)}));
    }
    return std::make_unique<PartInFlight>(uploader, file, part, url->url);
  };

  if (shutting_down(shutdown)) return interrupted();
  auto in_flight = start(0);
  std::uint32_t resigns = 0;
  for (std::size_t i = 0;;) {
    QV_TRY(in_flight);
    auto etag = (*in_flight)->get();
    if (!etag) {
      if (!etag.error().is<UploadError::PresignRejected>() || resigns >= kResignLimit) {
        return std::unexpected(etag.error());
      }
      ++resigns;
      const auto numbers = part_numbers(remaining.subspan(i));
      log->warn(
          "part PUT returned 403; re-signing remaining parts and retrying job={} key={} "
          "resign={} parts=[{}]",
          job.id, job.key, resigns, fmt::join(numbers, ", "));
      QV_TRY_ASSIGN(auto fresh, backend.sign_parts(job.key, upload_id, numbers));
      urls = std::move(fresh);
      if (shutting_down(shutdown)) return interrupted();
      in_flight = start(i);
      continue;
    }
    const bool last = i + 1 == remaining.size();
    const bool stop = !last && shutting_down(shutdown);
    // The next part goes out while this one is recorded; should the record fail, the next PUT
    // is finished all the same (on leaving) and the part simply sent again later.
    if (!last && !stop) in_flight = start(i + 1);
    if (auto recorded = store.record_uploaded_part(job.id, remaining[i].part_number, *etag);
        !recorded) {
      return std::unexpected(UploadError(recorded.error()));
    }
    if (last) return JobEnd::kDone;
    if (stop) return interrupted();
    ++i;
  }
}

}  // namespace

namespace {

// One pass over the multipart upload under the job's upload id (a new one when it has none):
// the parts not yet recorded, then the completion and the job's mark.
std::expected<JobEnd, UploadError> send_and_complete(
    const qv_store::Store& store, backend::UploadBackend& backend, PartUploader& uploader,
    const qv_store::UploadJob& job, std::span<const PartPlan> plan, std::int64_t claim_ms,
    const qv_support::WatchReceiver<bool>* shutdown) {
  auto recorded = store.uploaded_parts(job.id);
  if (!recorded) return std::unexpected(UploadError(recorded.error()));
  std::vector<std::uint32_t> done;
  done.reserve(recorded->size());
  for (const auto& part : *recorded) done.push_back(part.part_number);
  const auto remaining = plan::remaining_parts(plan, done);

  std::optional<ReadOnlyFile> file;
  if (!remaining.empty()) {
    QV_TRY_ASSIGN(auto opened, open_job_file(job));
    file.emplace(std::move(opened));
  }

  QV_TRY_ASSIGN(auto urls, obtain_urls(store, backend, job, plan, remaining, claim_ms));

  if (file) {
    QV_TRY_ASSIGN(auto sent,
                  put_remaining_parts(store, backend, uploader, job, *file, urls.upload_id,
                                      std::move(urls.urls), remaining, shutdown));
    if (sent == JobEnd::kInterrupted) return JobEnd::kInterrupted;
  }

  auto parts = store.uploaded_parts(job.id);
  if (!parts) return std::unexpected(UploadError(parts.error()));
  std::vector<schema::CompletedPart> completed;
  completed.reserve(parts->size());
  for (auto& part : *parts) completed.push_back({part.part_number, std::move(part.etag)});
  QV_TRY(backend.complete(job.key, urls.upload_id, completed));
  if (auto marked = store.mark_upload_done(job.id, claim_ms); !marked) {
    return std::unexpected(UploadError(marked.error()));
  }
  return JobEnd::kDone;
}

}  // namespace

std::expected<JobEnd, UploadError> process_job(const qv_store::Store& store,
                                               backend::UploadBackend& backend,
                                               PartUploader& uploader,
                                               const qv_store::UploadJob& job,
                                               std::int64_t claim_ms,
                                               const qv_support::WatchReceiver<bool>* shutdown) {
  if (job.total_bytes <= 0) {
    QV_TRY(check_still_empty(job.local_path));
    QV_TRY_ASSIGN(auto url, backend.presign_put(job.key));
    QV_TRY(uploader.put_empty_object(url));
    if (auto done = store.mark_upload_done(job.id, claim_ms); !done) {
      return std::unexpected(UploadError(done.error()));
    }
    return JobEnd::kDone;
  }

  if (static_cast<std::uint64_t>(job.part_size) < kMinPartSize) {
    return std::unexpected(UploadError(UploadError::Plan{
        fmt::format("part_size {} is below S3's minimum {}", job.part_size, kMinPartSize)}));
  }
  const auto plan = plan::plan_multipart(static_cast<std::uint64_t>(job.total_bytes),
                                         static_cast<std::uint64_t>(job.part_size));
  // An upload the backend forgot (a lifecycle rule aborted it) can never be completed: asking
  // again under its id only fails again, so it starts over under a new one, from part 1.
  qv_store::UploadJob attempt = job;
  for (std::uint32_t restarts = 0;; ++restarts) {
    auto sent = send_and_complete(store, backend, uploader, attempt, plan, claim_ms, shutdown);
    if (sent || !sent.error().is<UploadError::NoSuchUpload>() || restarts >= kRestartLimit) {
      return sent;
    }
    qv_support::log::get("qv_upload::worker")
        ->warn(
            "backend no longer knows the upload; starting it again from part 1 job={} key={} "
            "error={}",
            job.id, job.key, sent.error().to_string());
    if (auto forgot = store.forget_upload(job.id, claim_ms); !forgot) {
      return std::unexpected(UploadError(forgot.error()));
    }
    attempt.upload_id.reset();
  }
}

}  // namespace qv_upload::worker
