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

// The bytes of one part, read on demand while its PUT sends them, so a part never has to sit in
// memory whole. A retried PUT reads the part again from the start.
class PartBody {
 public:
  virtual ~PartBody() = default;
  virtual std::uint64_t size() const = 0;
  // Starts again from the part's first byte.
  virtual void rewind() = 0;
  // Copies the next bytes into `out` and returns how many (0 only after the last byte); a
  // failure (UploadError::Io) ends the PUT with that error.
  [[nodiscard]] virtual std::expected<std::size_t, UploadError> read(std::span<std::byte> out) = 0;
};

// A part whose bytes are already in memory (read in place, not copied).
class BytesBody final : public PartBody {
 public:
  explicit BytesBody(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void rewind() override { pos_ = 0; }
  [[nodiscard]] std::expected<std::size_t, UploadError> read(std::span<std::byte> out) override;

 private:
  std::span<const std::byte> bytes_;
  std::size_t pos_ = 0;
};

class PartUploader {
 public:
  virtual ~PartUploader() = default;
  // Sends one part's bytes to `url`, reading `body` from its start; returns the part's ETag
  // (surrounding double quotes removed). `part_number` only names the part in
  // UploadError::MissingEtag.
  [[nodiscard]] virtual std::expected<std::string, UploadError> put_part(std::string_view url,
                                                                         std::uint32_t part_number,
                                                                         PartBody& body) = 0;
  // Sends an empty body to a presigned single-object address.
  [[nodiscard]] virtual std::expected<void, UploadError> put_empty_object(std::string_view url) = 0;
};

class HttpPartUploader final : public PartUploader {
 public:
  explicit HttpPartUploader(std::shared_ptr<http::HttpClient> client)
      : client_(std::move(client)) {}

  [[nodiscard]] std::expected<std::string, UploadError> put_part(std::string_view url,
                                                                 std::uint32_t part_number,
                                                                 PartBody& body) override;
  [[nodiscard]] std::expected<void, UploadError> put_empty_object(std::string_view url) override;

 private:
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace qv_upload::worker

namespace qv_upload::client {

// The status rule of both PUTs: 403 is UploadError::PresignRejected; only 2xx passes; anything
// else (a redirect that is not followed included) is UploadError::Http naming the status.
[[nodiscard]] std::expected<http::Reply, UploadError> check_put(http::Reply reply);

// The part's ETag from a checked reply: the header must be present, hold only visible ASCII or
// tabs, and leave something once the surrounding double quotes are stripped; otherwise
// UploadError::MissingEtag naming `part_number`.
[[nodiscard]] std::expected<std::string, UploadError> etag_of(const http::Reply& reply,
                                                              std::uint32_t part_number);

// One part PUT with `client`: the body streamed from `body`, then check_put and etag_of; a 404
// (object storage's NoSuchUpload) is UploadError::NoSuchUpload. A failure of `body` is returned
// as its own error, not as the aborted request's.
[[nodiscard]] std::expected<std::string, UploadError> put_part(http::HttpClient& client,
                                                               std::string_view url,
                                                               std::uint32_t part_number,
                                                               worker::PartBody& body);

}  // namespace qv_upload::client
