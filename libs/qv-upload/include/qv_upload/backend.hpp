// The upload API contract: the five operations through which the worker starts, re-signs,
// completes and aborts multipart uploads and obtains the address of a single-object upload.
// The worker and the job processing are written against this contract; HttpBackend
// (qv_upload/http.hpp) is the real implementation.
//
// An implementation is used from one thread at a time (the worker thread).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_schema/upload.hpp"
#include "qv_upload/error.hpp"

namespace qv_upload::backend {

class UploadBackend {
 public:
  virtual ~UploadBackend() = default;

  // Starts a multipart upload of `parts` parts; the reply's address at index n - 1 is part n's.
  [[nodiscard]] virtual std::expected<qv_schema::upload::CreatedUpload, UploadError> create(
      std::string_view key, std::uint32_t parts) = 0;
  // Fresh addresses for `part_numbers` of an existing upload, in reply order.
  [[nodiscard]] virtual std::expected<std::vector<qv_schema::upload::SignedPart>, UploadError>
  sign_parts(std::string_view key, std::string_view upload_id,
             std::span<const std::uint32_t> part_numbers) = 0;
  // The address for one PUT of a whole (empty) object.
  [[nodiscard]] virtual std::expected<std::string, UploadError> presign_put(
      std::string_view key) = 0;
  // Completes the upload from `parts`, ascending part number.
  [[nodiscard]] virtual std::expected<void, UploadError> complete(
      std::string_view key, std::string_view upload_id,
      std::span<const qv_schema::upload::CompletedPart> parts) = 0;
  [[nodiscard]] virtual std::expected<void, UploadError> abort(std::string_view key,
                                                               std::string_view upload_id) = 0;
};

}  // namespace qv_upload::backend
