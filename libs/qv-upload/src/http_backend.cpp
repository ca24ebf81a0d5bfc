#include <fmt/format.h>

#include "qv_support/http_client.hpp"
#include "qv_support/http_status.hpp"
#include "qv_support/try.hpp"
#include "qv_support/utf8.hpp"
#include "qv_upload/http.hpp"

namespace qv_upload::http {
namespace {

namespace schema = qv_schema::upload;

UploadError decode_error(const qv_schema::json::ReadError& e) {
  return UploadError(UploadError::Http{fmt::format("error decoding response body: {}", e.message)});
}

}  // namespace

std::expected<Reply, UploadError> check(Reply reply, std::string_view secret) {
  if (qv_support::http::is_success(reply.status)) return reply;
  std::string body = qv_support::http::redact(qv_support::utf8::sanitize(reply.body), secret);
  if (reply.body_truncated) {
    // The cap may have cut a multi-byte character; sanitize already turned it into U+FFFD.
    body += "... (truncated)";
  }
  return std::unexpected(UploadError(UploadError::Backend{fmt::format(
      "HTTP {} {}: {}", reply.status, qv_support::http::reason_phrase(reply.status), body)}));
}

std::expected<Reply, UploadError> check_upload(Reply reply, std::string_view secret) {
  const bool gone = reply.status == 404 || (!qv_support::http::is_success(reply.status) &&
                                            reply.body.find("NoSuchUpload") != std::string::npos);
  auto checked = check(std::move(reply), secret);
  if (checked || !gone) return checked;
  const auto* refused = std::get_if<UploadError::Backend>(&checked.error().value());
  return std::unexpected(
      UploadError(UploadError::NoSuchUpload{refused != nullptr ? refused->message : ""}));
}

HttpBackend::HttpBackend(std::shared_ptr<HttpClient> client, std::string base_url,
                         TokenProvider token_provider)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      token_provider_(std::move(token_provider)) {}

HttpBackend HttpBackend::with_token_provider(std::shared_ptr<HttpClient> client,
                                             std::string base_url, TokenProvider token_provider) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return HttpBackend(std::move(client), std::move(base_url), std::move(token_provider));
}

std::expected<Reply, UploadError> HttpBackend::post(std::string_view path, const std::string& json,
                                                    BodyPolicy policy, NamesUpload names) {
  std::optional<std::string> token = token_provider_ ? token_provider_() : std::nullopt;
  QV_TRY_ASSIGN(auto reply, client_->post_json(base_url_ + std::string(path), token, json, policy));
  const std::string_view secret = token ? std::string_view(*token) : std::string_view();
  if (names == NamesUpload::kYes) return check_upload(std::move(reply), secret);
  return check(std::move(reply), secret);
}

std::expected<schema::CreatedUpload, UploadError> HttpBackend::create(std::string_view key,
                                                                      std::uint32_t parts) {
  QV_TRY_ASSIGN(
      auto reply,
      post("/v1/uploads", schema::to_json(schema::CreateUploadRequest{std::string(key), parts}),
           BodyPolicy::kKeep));
  auto created = schema::created_upload_from_json(reply.body);
  if (!created) return std::unexpected(decode_error(created.error()));
  return std::move(*created);
}

std::expected<std::vector<schema::SignedPart>, UploadError> HttpBackend::sign_parts(
    std::string_view key, std::string_view upload_id, std::span<const std::uint32_t> part_numbers) {
  schema::SignPartsRequest request{
      std::string(key), std::string(upload_id), {part_numbers.begin(), part_numbers.end()}};
  QV_TRY_ASSIGN(auto reply, post("/v1/uploads/parts", schema::to_json(request), BodyPolicy::kKeep,
                                 NamesUpload::kYes));
  auto signed_parts = schema::signed_parts_from_json(reply.body);
  if (!signed_parts) return std::unexpected(decode_error(signed_parts.error()));
  return std::move(signed_parts->parts);
}

std::expected<std::string, UploadError> HttpBackend::presign_put(std::string_view key) {
  QV_TRY_ASSIGN(auto reply,
                post("/v1/uploads/put", schema::to_json(schema::PutObjectRequest{std::string(key)}),
                     BodyPolicy::kKeep));
  auto presigned = schema::presigned_put_from_json(reply.body);
  if (!presigned) return std::unexpected(decode_error(presigned.error()));
  return std::move(presigned->url);
}

std::expected<void, UploadError> HttpBackend::complete(
    std::string_view key, std::string_view upload_id,
    std::span<const schema::CompletedPart> parts) {
  schema::CompleteUploadRequest request{
      std::string(key), std::string(upload_id), {parts.begin(), parts.end()}};
  QV_TRY(post("/v1/uploads/complete", schema::to_json(request), BodyPolicy::kDiscard,
              NamesUpload::kYes));
  return {};
}

std::expected<void, UploadError> HttpBackend::abort(std::string_view key,
                                                    std::string_view upload_id) {
  QV_TRY(post("/v1/uploads/abort",
              schema::to_json(schema::AbortUploadRequest{std::string(key), std::string(upload_id)}),
              BodyPolicy::kDiscard));
  return {};
}

}  // namespace qv_upload::http
