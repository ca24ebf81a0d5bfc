// Messages of the upload API: request bodies (written) and reply bodies (read).
//
// Pure functions, safe from any thread. Writers never fail and give one compact line. Readers
// take a complete reply body and give the whole record or a ReadError, never a partial record:
// exactly one JSON value; an object (keys in any order, unknown keys ignored, every field
// required, a repeated key fails) or an array of the field values in declaration order with
// exactly one element per field; texts must be strings and lists arrays (null fails);
// `part_number` an integer 0..4294967295 written without fraction or exponent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qv_schema/json.hpp"

namespace qv_schema::upload {

struct CreateUploadRequest {
  std::string key;
  std::uint32_t parts = 0;
  friend bool operator==(const CreateUploadRequest&, const CreateUploadRequest&) = default;
};

struct CreatedUpload {
  std::string upload_id;
  // The address at index i is for part number i + 1.
  std::vector<std::string> part_urls;
  friend bool operator==(const CreatedUpload&, const CreatedUpload&) = default;
};

struct SignPartsRequest {
  std::string key;
  std::string upload_id;
  std::vector<std::uint32_t> part_numbers;
  friend bool operator==(const SignPartsRequest&, const SignPartsRequest&) = default;
};

struct SignedPart {
  std::uint32_t part_number = 0;
  std::string url;
  friend bool operator==(const SignedPart&, const SignedPart&) = default;
};

struct SignedParts {
  std::vector<SignedPart> parts;
  friend bool operator==(const SignedParts&, const SignedParts&) = default;
};

struct PutObjectRequest {
  std::string key;
  friend bool operator==(const PutObjectRequest&, const PutObjectRequest&) = default;
};

struct PresignedPut {
  std::string url;
  friend bool operator==(const PresignedPut&, const PresignedPut&) = default;
};

struct CompletedPart {
  std::uint32_t part_number = 0;
  std::string etag;
  friend bool operator==(const CompletedPart&, const CompletedPart&) = default;
};

struct CompleteUploadRequest {
  std::string key;
  std::string upload_id;
  // Ascending part number.
  std::vector<CompletedPart> parts;
  friend bool operator==(const CompleteUploadRequest&, const CompleteUploadRequest&) = default;
};

struct AbortUploadRequest {
  std::string key;
  std::string upload_id;
  friend bool operator==(const AbortUploadRequest&, const AbortUploadRequest&) = default;
};

// Request bodies: compact objects in declared field order.
std::string to_json(const CreateUploadRequest& r);
std::string to_json(const SignPartsRequest& r);
std::string to_json(const PutObjectRequest& r);
std::string to_json(const CompletedPart& p);
std::string to_json(const CompleteUploadRequest& r);
std::string to_json(const AbortUploadRequest& r);

// Reply bodies.
[[nodiscard]] std::expected<CreatedUpload, json::ReadError> created_upload_from_json(
    std::string_view body);
[[nodiscard]] std::expected<SignedParts, json::ReadError> signed_parts_from_json(
    std::string_view body);
[[nodiscard]] std::expected<SignedPart, json::ReadError> signed_part_from_json(
    std::string_view body);
[[nodiscard]] std::expected<PresignedPut, json::ReadError> presigned_put_from_json(
    std::string_view body);

}  // namespace qv_schema::upload
