// The rows the local store reads and writes: sessions, upload jobs and their parts.
// Plain copyable values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qv_schema/metadata.hpp"
#include "qv_store/error.hpp"

namespace qv_store {

// One row of `sessions`. The store keeps `state` and `task_instruction` as given.
struct SessionRecord {
  std::string id;
  std::string task_instruction;
  std::optional<std::string> target_app;
  qv_schema::metadata::Os os{};
  std::int64_t created_at_ms = 0;
  std::string state;
  std::int64_t duration_ms = 0;
  bool uploaded = false;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// One session file to upload, as the caller enqueues it.
struct NewUpload {
  std::string session_id;
  std::string file_name;  // name inside the session directory
  std::string key;        // object key in object storage
  std::string local_path;
  std::int64_t total_bytes = 0;
  std::int64_t part_size = 0;

  friend bool operator==(const NewUpload&, const NewUpload&) = default;
};

enum class UploadStatus {
  Pending,    // "pending": claimable once next_attempt_ms has come
  Uploading,  // "uploading": claimed by the worker
  Done,       // "done": final
  Failed,     // "failed": waits for the user's retry
};

// The stored text: "pending", "uploading", "done" or "failed".
std::string_view to_string(UploadStatus status);
// Exactly the four stored texts, case-sensitive; any other text gives
// StoreError::Kind::Corrupt "unknown upload status " followed by the quoted text.
[[nodiscard]] std::expected<UploadStatus, StoreError> upload_status_from_str(std::string_view text);

// A job as the claim reads it back.
struct UploadJob {
  std::int64_t id = 0;
  std::string session_id;
  std::string file_name;
  std::string key;
  std::string local_path;
  std::int64_t total_bytes = 0;
  std::int64_t part_size = 0;
  std::optional<std::string> upload_id;  // the multipart upload, once created
  UploadStatus status = UploadStatus::Pending;
  std::int64_t attempts = 0;              // failed attempts so far
  std::optional<std::string> last_error;  // display text of the last failure
  std::int64_t next_attempt_ms = 0;       // earliest wall-clock time of the next claim

  friend bool operator==(const UploadJob&, const UploadJob&) = default;
};

// A part of a multipart upload that object storage has accepted.
struct UploadedPart {
  std::uint32_t part_number = 0;
  std::string etag;

  friend bool operator==(const UploadedPart&, const UploadedPart&) = default;
};

// A done job's file, for freeing the session's disk space.
struct CompletedUpload {
  std::string file_name;
  std::string local_path;

  friend bool operator==(const CompletedUpload&, const CompletedUpload&) = default;
};

// A session's jobs counted by status.
struct SessionUploadCounts {
  std::string session_id;
  std::int64_t failed = 0;      // status failed
  std::int64_t unfinished = 0;  // status other than done (failed ones included)

  friend bool operator==(const SessionUploadCounts&, const SessionUploadCounts&) = default;
};

}  // namespace qv_store
