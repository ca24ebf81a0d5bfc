// The error of every upload operation. Its display text is what the worker logs and what the
// local store keeps as a job's last error, so no variant ever carries a presigned address or an
// access token. Plain values: copyable, safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "qv_store/error.hpp"

namespace qv_upload {

class UploadError {
 public:
  // A request that could not be built or sent, a transport failure, an unreadable or undecodable
  // reply of the upload API, or a presigned PUT refused with a 4xx/5xx status other than 403.
  struct Http {
    std::string description;
  };
  // Opening, seeking or reading the file being uploaded.
  struct Io {
    std::string description;
  };
  // The upload API refused a request ("HTTP 404 Not Found: ..."), or its replies disagree
  // with the plan.
  struct Backend {
    std::string message;
  };
  struct Store {
    qv_store::StoreError error;
  };
  // A part PUT that succeeded without a usable ETag.
  struct MissingEtag {
    std::uint32_t part_number = 0;
  };
  // Object storage answered a presigned PUT with 403 (a stale or expired signature).
  struct PresignRejected {};
  // The job cannot be planned (a part size below the storage minimum).
  struct Plan {
    std::string message;
  };
  // The file no longer has the size it was queued with; retrying cannot help and uploading it
  // would store (and then delete) something else than what was recorded.
  struct SizeMismatch {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
  };

  // The backend no longer knows the multipart upload (404 or NoSuchUpload when its parts are
  // signed or sent, or when it is completed), as when a lifecycle rule aborted it: the upload
  // must start again under a new id. `description` says what was answered.
  struct NoSuchUpload {
    std::string description;
  };

  using Variant = std::variant<Http, Io, Backend, Store, MissingEtag, PresignRejected, Plan,
                               SizeMismatch, NoSuchUpload>;

  UploadError(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  UploadError(qv_store::StoreError error) : value_(Store{std::move(error)}) {}  // NOLINT

  const Variant& value() const { return value_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }

  // True for errors that no retry can cure; the worker fails such a job at once.
  bool is_permanent() const { return is<SizeMismatch>(); }

  // "http error: {}", "io error: {}", "backend error: {}", "store error: {}",
  // "S3 part upload returned no ETag (part {})",
  // "S3 rejected a presigned PUT with HTTP 403 (stale/expired signature)", "{}" (plan),
  // "file size changed since it was queued: expected {} bytes, found {}",
  // "upload no longer known to the backend: {}".
  std::string to_string() const;

 private:
  Variant value_;
};

}  // namespace qv_upload
