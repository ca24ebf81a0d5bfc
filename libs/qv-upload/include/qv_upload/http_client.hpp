// The upload worker's one HTTP client over libcurl: JSON POSTs to the upload API and PUTs of byte
// bodies to presigned addresses, over a single reused connection cache. Only http and https are
// spoken and redirects are never followed, so an address handed out by the API cannot make the
// client write a local file or wander elsewhere. Every request has a connect time-out and a
// low-speed limit, so a stalled peer ends as an error instead of blocking the worker for ever.
//
// Error descriptions never include the request's address or headers (a presigned address is a
// credential, and so is the bearer token).
//
// Not safe for concurrent use: one thread issues one request at a time (the worker thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qv_upload/error.hpp"

namespace qv_upload::http {

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // A transfer slower than `low_speed_limit` bytes per second for `low_speed_time` ends.
  std::int64_t low_speed_limit = 1;
  std::chrono::seconds low_speed_time{60};
  // Largest successful reply body kept in memory; a longer one fails the request.
  std::size_t max_reply_bytes = 16 * 1024 * 1024;
  // Bytes of an error reply's body kept; the rest is read and dropped.
  std::size_t max_error_body_bytes = 4096;
};

// What happens to the body of a successful (2xx) reply. Error replies always keep the start of
// their body, up to HttpOptions::max_error_body_bytes.
enum class BodyPolicy { kKeep, kDiscard };

struct Reply {
  long status = 0;
  std::string body;
  bool body_truncated = false;
  // The raw value of the final response's first ETag header, surrounding white space removed.
  std::optional<std::string> etag;
};

class HttpClient {
 public:
  // Fails with UploadError::Http when libcurl cannot be initialised.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, UploadError> create(
      HttpOptions options = {});

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `json` with content type application/json, and the header "Authorization: Bearer
  // <token>" when `bearer` holds one. A token holding a control character is refused before
  // anything is sent. Any status is a reply; only failures to build or send are errors.
  [[nodiscard]] std::expected<Reply, UploadError> post_json(
      std::string_view url, const std::optional<std::string>& bearer, std::string_view json,
      BodyPolicy policy);

  // PUTs a body of exactly `length` bytes that `source` supplies while the request sends it
  // (so the body never has to sit in memory whole), with no header of the program's own.
  // `source` fills the span it is given and returns how many bytes it wrote (0 only at the
  // end), or nullopt to abort the request (which then fails with UploadError::Http; the source
  // keeps its own reason). `rewind` starts the source again from its first byte (false when it
  // cannot): a kept-alive connection found dead after the body began is retried on a fresh one,
  // which resends the body from the start. The address is sent exactly as given: its path is
  // part of what was signed, so dot segments are not resolved. Successful reply bodies are
  // dropped unread.
  using BodySource = std::function<std::optional<std::size_t>(std::span<std::byte> out)>;
  using BodyRewind = std::function<bool()>;
  [[nodiscard]] std::expected<Reply, UploadError> put(std::string_view url, std::uint64_t length,
                                                      const BodySource& source,
                                                      const BodyRewind& rewind);

 private:
  struct Impl;
  HttpClient(HttpOptions options, std::unique_ptr<Impl> impl);

  HttpOptions options_;
  std::unique_ptr<Impl> impl_;
};

// Checks that `url` is an absolute http or https address with a host; the error names the
// problem without repeating the address.
[[nodiscard]] std::expected<void, UploadError> validate_url(std::string_view url);

}  // namespace qv_upload::http
