#include "qv_upload/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "qv_support/http_client.hpp"
#include "qv_support/http_status.hpp"
#include "qv_support/try.hpp"

namespace qv_upload::client {

std::expected<http::Reply, UploadError> check_put(http::Reply reply) {
  if (reply.status == 403) return std::unexpected(UploadError(UploadError::PresignRejected{}));
  if (!qv_support::http::is_success(reply.status)) {
    return std::unexpected(UploadError(UploadError::Http{fmt::format(
        "HTTP status {} {}", reply.status, qv_support::http::reason_phrase(reply.status))}));
  }
  return reply;
}

std::expected<std::string, UploadError> etag_of(const http::Reply& reply,
                                                std::uint32_t part_number) {
  const auto missing = [&] {
    return std::unexpected(UploadError(UploadError::MissingEtag{part_number}));
  };
  if (!reply.etag) return missing();
  const std::string& raw = *reply.etag;
  const bool visible = std::all_of(raw.begin(), raw.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
  if (!visible) return missing();
  std::string_view tag = raw;
  while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
  while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
  // An empty tag cannot identify the part at completion; treat it as no tag at all.
  if (tag.empty()) return missing();
  return std::string(tag);
}

std::expected<std::string, UploadError> put_part(http::HttpClient& client, std::string_view url,
                                                 std::uint32_t part_number,
                                                 worker::PartBody& body) {
  body.rewind();
  std::optional<UploadError> body_error;
  const http::HttpClient::BodySource source =
      [&](std::span<std::byte> out) -> std::optional<std::size_t> {
    auto n = body.read(out);
    if (!n) {
      body_error = n.error();
      return std::nullopt;
    }
    return *n;
  };
  const http::HttpClient::BodyRewind rewind = [&] {
    body.rewind();
    return true;
  };
  auto sent = client.put(url, body.size(), source, rewind);
  // The body's own failure explains an aborted request better than the client's.
  if (body_error) return std::unexpected(*body_error);
  QV_TRY_ASSIGN(auto reply, std::move(sent));
  // A part address of an upload the store no longer holds: the upload must start again.
  if (reply.status == 404) {
    return std::unexpected(UploadError(UploadError::NoSuchUpload{fmt::format(
        "part PUT answered HTTP status 404 {}", qv_support::http::reason_phrase(reply.status))}));
  }
  QV_TRY_ASSIGN(auto checked, check_put(std::move(reply)));
  return etag_of(checked, part_number);
}

}  // namespace qv_upload::client

namespace qv_upload::worker {

std::expected<std::size_t, UploadError> BytesBody::read(std::span<std::byte> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
  std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::expected<std::string, UploadError> HttpPartUploader::put_part(std::string_view url,
                                                                   std::uint32_t part_number,
                                                                   PartBody& body) {
  return client::put_part(*client_, url, part_number, body);
}

std::expected<void, UploadError> HttpPartUploader::put_empty_object(std::string_view url) {
  QV_TRY_ASSIGN(auto reply,
                client_->put(
                    url, 0, [](std::span<std::byte>) { return std::optional<std::size_t>(0); },
                    [] { return true; }));
  QV_TRY(client::check_put(std::move(reply)));
  return {};
}

}  // namespace qv_upload::worker
