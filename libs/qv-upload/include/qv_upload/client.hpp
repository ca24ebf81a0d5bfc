// Presigned PUTs: the contract through which the job processing sends a file's bytes to object
// storage, and its HTTP implementation. The PUTs carry no credential of the program's own; the
// presigned address alone authorises them, and it never appears in an error text.
//
// An uploader is used from one thread at a time (the worker thread).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_upload/error.hpp"
#include "qv_upload/http_client.hpp"

namespace qv_upload::worker {

class PartUploader {
 public:
  virtual ~PartUploader() = default;
  // Sends one part's bytes to `url`; returns the part's ETag (surrounding double quotes
  // removed). `part_number` only names the part in UploadError::MissingEtag.
  virtual std::expected<std::string, UploadError> put_part(std::string_view url,
                                                           std::uint32_t part_number,
                                                           std::span<const std::byte> bytes) = 0;
  // Sends an empty body to a presigned single-object address.
  virtual std::expected<void, UploadError> put_empty_object(std::string_view url) = 0;
};

class HttpPartUploader final : public PartUploader {
 public:
  explicit HttpPartUploader(std::shared_ptr<http::HttpClient> client)
      : client_(std::move(client)) {}

  std::expected<std::string, UploadError> put_part(std::string_view url, std::uint32_t part_number,
                                                   std::span<const std::byte> bytes) override;
  std::expected<void, UploadError> put_empty_object(std::string_view url) override;

 private:
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace qv_upload::worker

namespace qv_upload::client {

// The status rule of both PUTs: 403 is UploadError::PresignRejected; only 2xx passes; anything
// else (a redirect that is not followed included) is UploadError::Http naming the status.
std::expected<http::Reply, UploadError> check_put(http::Reply reply);

// The part's ETag from a checked reply: the header must be present, hold only visible ASCII or
// tabs, and leave something once the surrounding double quotes are stripped; otherwise
// UploadError::MissingEtag naming `part_number`.
std::expected<std::string, UploadError> etag_of(const http::Reply& reply,
                                                std::uint32_t part_number);

// One part PUT with `client`: check_put, then etag_of.
std::expected<std::string, UploadError> put_part(http::HttpClient& client, std::string_view url,
                                                 std::uint32_t part_number,
                                                 std::span<const std::byte> bytes);

}  // namespace qv_upload::client
