// HttpBackend: the upload API contract over HTTP. Five JSON POSTs under a base URL, each with
// the access token of the moment as a bearer header (read from the TokenProvider before every
// request, never kept), replies decoded strictly.
//
// Used from one thread at a time (the worker thread); the TokenProvider itself may be shared.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qv_upload/backend.hpp"
#include "qv_upload/http_client.hpp"

namespace qv_upload {

// Returns the current access token, or nullopt when there is none. Safe from any thread; the
// desktop shell supplies it (it copies its token cell under that cell's lock).
using TokenProvider = std::function<std::optional<std::string>()>;

}  // namespace qv_upload

namespace qv_upload::http {

class HttpBackend final : public backend::UploadBackend {
 public:
  // Keeps `base_url` with every trailing "/" removed. Never fails, sends nothing; a base URL that
  // does not parse makes every request fail with UploadError::Http. A null provider counts as
  // one that never has a token.
  static HttpBackend with_token_provider(std::shared_ptr<HttpClient> client, std::string base_url,
                                         TokenProvider token_provider);

  [[nodiscard]] std::expected<qv_schema::upload::CreatedUpload, UploadError> create(
      std::string_view key, std::uint32_t parts) override;
  [[nodiscard]] std::expected<std::vector<qv_schema::upload::SignedPart>, UploadError> sign_parts(
      std::string_view key, std::string_view upload_id,
      std::span<const std::uint32_t> part_numbers) override;
  [[nodiscard]] std::expected<std::string, UploadError> presign_put(std::string_view key) override;
  [[nodiscard]] std::expected<void, UploadError> complete(
      std::string_view key, std::string_view upload_id,
      std::span<const qv_schema::upload::CompletedPart> parts) override;
  [[nodiscard]] std::expected<void, UploadError> abort(std::string_view key,
                                                       std::string_view upload_id) override;

  const std::string& base_url() const { return base_url_; }

 private:
  HttpBackend(std::shared_ptr<HttpClient> client, std::string base_url,
              TokenProvider token_provider);

  // Whether a refusal of the request may mean that the upload it names is gone.
  enum class NamesUpload { kNo, kYes };
  // POSTs `json` to base_url + path and passes the reply through `check` (`check_upload` for a
  // request that names an existing upload).
  [[nodiscard]] std::expected<Reply, UploadError> post(std::string_view path,
                                                       const std::string& json, BodyPolicy policy,
                                                       NamesUpload names = NamesUpload::kNo);

  std::shared_ptr<HttpClient> client_;
  std::string base_url_;
  TokenProvider token_provider_;
};

// A 2xx reply passes unchanged; any other becomes UploadError::Backend "HTTP {status} {reason}:
// {body}", the body as received (invalid UTF-8 replaced, capped by the client) with any
// occurrence of `secret` (the bearer token) masked.
[[nodiscard]] std::expected<Reply, UploadError> check(Reply reply, std::string_view secret = {});

// As check, for a request about an existing multipart upload (signing parts, completing): a 404,
// or a refusal whose body names NoSuchUpload, becomes UploadError::NoSuchUpload carrying the
// text check would have given.
[[nodiscard]] std::expected<Reply, UploadError> check_upload(Reply reply,
                                                             std::string_view secret = {});

}  // namespace qv_upload::http
