#include "qv_upload/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "redact.hpp"
#include "qv_support/try.hpp"

namespace qv_upload::http {
namespace {

UploadError http_error(std::string description) {
  return UploadError(UploadError::Http{std::move(description)});
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] + 32) : line[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view text) {
  const auto is_ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
  return text;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  CurlSlist() = default;
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool append(const char* line) {
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

struct Transfer {
  CURL* curl = nullptr;
  const HttpOptions* options = nullptr;
  BodyPolicy policy = BodyPolicy::kKeep;
  Reply reply;
  bool too_large = false;
  const HttpClient::BodySource* source = nullptr;
  const HttpClient::BodyRewind* rewind = nullptr;
};

long current_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const long status = current_status(t.curl);
  const bool success = status >= 200 && status <= 299;
  if (success && t.policy == BodyPolicy::kDiscard) return n;
  const std::size_t cap = success ? t.options->max_reply_bytes : t.options->max_error_body_bytes;
  const std::size_t room = cap - std::min(cap, t.reply.body.size());
  if (n > room) {
    t.reply.body.append(data, room);
    t.reply.body_truncated = true;
    if (success) {
      t.too_large = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    return n;  // drain the rest of an error body so the connection stays usable
  }
  t.reply.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx): forget the previous one's headers.
    t.reply.etag.reset();
    return n;
  }
  if (!t.reply.etag && iequals_prefix(line, "etag:")) {
    t.reply.etag = std::string(trim_ows(line.substr(5)));
  }
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const auto n = (*t.source)(std::span(reinterpret_cast<std::byte*>(buffer), size * count));
  return n ? *n : CURL_READFUNC_ABORT;
}

// curl seeks only to resend the body (a retry on a fresh connection), always from its start.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset != 0 || t.rewind == nullptr || !*t.rewind) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  return (*t.rewind)() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

}  // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // Options shared by every request; curl_easy_reset keeps the connection cache.
  bool prepare(Transfer& t, const HttpOptions& options, std::string_view url) {
    curl_easy_reset(curl);
    error_buffer[0] = '\0';
    t.curl = curl;
    t.options = &options;
    const std::string url_text(url);
    bool ok = curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(options.connect_timeout.count())) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT,
                                static_cast<long>(options.low_speed_limit)) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                                static_cast<long>(options.low_speed_time.count())) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t) == CURLE_OK;
    return ok;
  }

  std::expected<Reply, UploadError> perform(Transfer& t, std::string_view secret_url) {
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
      // A refusal whose body could not be read (or that came while we were still sending) is
      // still the peer's answer: keep its status and drop the partial body.
      if (const long status = current_status(curl);
          status != 0 && (status < 200 || status > 299) && code != CURLE_ABORTED_BY_CALLBACK) {
        t.reply.status = status;
        t.reply.body.clear();
        t.reply.body_truncated = false;
        return std::move(t.reply);
      }
      if (t.too_large)
        return std::unexpected(http_error("error decoding response body: too large"));
      std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer)
                                                   : std::string(curl_easy_strerror(code));
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      // curl's error buffer should never hold the address, but a credential must not ride
      // along if some version ever puts it there.
      detail = redact(std::move(detail), secret_url);
      if (const auto q = secret_url.find('?'); q != std::string_view::npos) {
        detail = redact(std::move(detail), secret_url.substr(q));
      }
      return std::unexpected(http_error(fmt::format("error sending request: {}", detail)));
    }
    t.reply.status = current_status(curl);
    return std::move(t.reply);
  }
};

HttpClient::HttpClient(HttpOptions options, std::unique_ptr<Impl> impl)
    : options_(options), impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, UploadError> HttpClient::create(HttpOptions options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) {
    return std::unexpected(
        http_error(fmt::format("client initialisation failed: {}", curl_easy_strerror(global))));
  }
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return std::unexpected(http_error("client initialisation failed"));
  return std::shared_ptr<HttpClient>(new HttpClient(options, std::move(impl)));
}

std::expected<Reply, UploadError> HttpClient::post_json(std::string_view url,
                                                        const std::optional<std::string>& bearer,
                                                        std::string_view json, BodyPolicy policy) {
  QV_TRY(validate_url(url));
  CurlSlist headers;
  std::string authorization;
  if (bearer) {
    if (std::any_of(bearer->begin(), bearer->end(),
                    [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
      return std::unexpected(
          http_error("builder error: the access token is not a valid header value"));
    }
    authorization = "Authorization: Bearer " + *bearer;
  }
  bool ok = headers.append("Content-Type: application/json") && headers.append("Expect:");
  if (bearer) ok = ok && headers.append(authorization.c_str());
  // The header text holds the token; wipe our copy once curl has its own.
  std::fill(authorization.begin(), authorization.end(), '\0');
  if (!ok) return std::unexpected(http_error("builder error: out of memory"));

  Transfer t;
  t.policy = policy;
  CURL* curl = impl_->curl;
  ok = impl_->prepare(t, options_, url);
  ok = ok && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.data()) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(json.size())) == CURLE_OK;
  if (!ok) return std::unexpected(http_error("builder error: request options refused"));
  return impl_->perform(t, url);
}

std::expected<Reply, UploadError> HttpClient::put(std::string_view url, std::uint64_t length,
                                                  const BodySource& source,
                                                  const BodyRewind& rewind) {
  QV_TRY(validate_url(url));
  CurlSlist headers;
  // Without this curl waits for "100 Continue" before every large body.
  if (!headers.append("Expect:"))
    return std::unexpected(http_error("builder error: out of memory"));
  Transfer t;
  t.policy = BodyPolicy::kDiscard;
  t.source = &source;
  t.rewind = &rewind;
  CURL* curl = impl_->curl;
  bool ok = impl_->prepare(t, options_, url);
  // A presigned address is signed over its path byte for byte.
  ok = ok && curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_READFUNCTION, &on_read) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_READDATA, &t) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &on_seek) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length)) ==
                 CURLE_OK;
  // Fewer, larger reads from the source; still a small fixed amount of memory.
  ok = ok && curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024) == CURLE_OK;
  if (!ok) return std::unexpected(http_error("builder error: request options refused"));
  return impl_->perform(t, url);
}

std::expected<void, UploadError> validate_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) {
    return std::unexpected(http_error("builder error: invalid URL"));
  }
  struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
  } u;
  if (u.h == nullptr) return std::unexpected(http_error("builder error: out of memory"));
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(
        http_error(fmt::format("builder error: invalid URL: {}", curl_url_strerror(rc))));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.h, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.h, CURLUPART_HOST, &host, 0);
  const bool web =
      scheme != nullptr && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
  const bool has_host = host != nullptr && host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  if (!web) return std::unexpected(http_error("builder error: URL scheme is not http or https"));
  if (!has_host) return std::unexpected(http_error("builder error: URL has no host"));
  return {};
}
}  // namespace qv_upload::http
