#include "fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "qv_support/fd.hpp"
#include "qv_support/os_error.hpp"
#include "qv_support/try.hpp"

namespace qv_shell::updater::fetch {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  std::uint64_t max_bytes = 0;
  std::string* text = nullptr;  // either a text body ...
  int fd = -1;                  // ... or a file
  const ProgressSink* sink = nullptr;
  std::uint64_t received = 0;
  bool started = false;
  bool refused = false;  // not a 2xx reply: its body is not wanted
  bool too_large = false;
  bool callback_failed = false;
  std::optional<int> write_errno;
};

long response_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::optional<std::uint64_t> content_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

void report(Transfer& t, const Progress& progress) {
  if (t.sink != nullptr && *t.sink) (*t.sink)(progress);
}

void start(Transfer& t) {
  if (t.started) return;
  t.started = true;
  report(t, Progress{Progress::Kind::kStarted, content_length(t.curl), 0});
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) try {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const long status = response_status(t.curl);
  if (status < 200 || status > 299) {
    t.refused = true;
    return 0;  // ends the transfer; the status is the answer
  }
  if (t.received + n > t.max_bytes) {
    t.too_large = true;
    return 0;
  }
  start(t);
  if (t.text != nullptr) {
    t.text->append(data, n);
  } else if (auto written = qv_support::write_all(t.fd, std::string_view(data, n)); !written) {
    t.write_errno = written.error();
    return 0;
  }
  t.received += n;
  report(t, Progress{Progress::Kind::kProgress, std::nullopt, n});
  return n;
} catch (...) {
  // Nothing may unwind through libcurl; a failed progress report ends the transfer.
  static_cast<Transfer*>(user)->callback_failed = true;
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

std::expected<std::uint64_t, UpdaterError> perform(const Request& request, const Limits& limits,
                                                   Transfer& t) {
  const std::string_view url = request.url;
  const std::string_view what = request.body_what;
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) {
    return std::unexpected(UpdaterError::Network{curl_easy_strerror(global)});
  }
  QV_TRY(check_url(url, request.url_what, limits.allow_loopback_http));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (curl == nullptr) return std::unexpected(UpdaterError::Network{"cannot start a request"});
  CURL* c = curl.get();
  t.curl = c;
  t.max_bytes = limits.max_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string url_text(url);
  const bool https = url_text.size() >= 6 && curl_strnequal(url_text.c_str(), "https:", 6);

  bool ok = curl_easy_setopt(c, CURLOPT_URL, url_text.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, https ? "https" : "http") == CURLE_OK;
  // Release storage may redirect to a CDN; only to https, and plain http is never redirected.
  ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, https ? 1L : 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                              static_cast<long>(limits.connect_timeout.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                              static_cast<long>(limits.total_timeout.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT,
                              static_cast<long>(limits.low_speed_limit)) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                              static_cast<long>(limits.low_speed_time.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                              static_cast<curl_off_t>(limits.max_bytes)) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 64L * 1024) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (!ok) return std::unexpected(UpdaterError::Network{"cannot set up the request"});

  const CURLcode code = curl_easy_perform(c);
  const long status = response_status(c);
  if (t.refused || (code == CURLE_OK && (status < 200 || status > 299))) {
    return std::unexpected(UpdaterError::Status{status});
  }
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(UpdaterError::TooLarge{std::string(what), limits.max_bytes});
  }
  if (t.write_errno) {
    return std::unexpected(UpdaterError::Io{
        fmt::format("cannot write the download: {}", qv_support::os_error_text(*t.write_errno))});
  }
  if (t.callback_failed) return std::unexpected(UpdaterError::Network{"the progress report failed"});
  const auto expected_length = content_length(c);
  if (code == CURLE_PARTIAL_FILE && expected_length) {
    return std::unexpected(UpdaterError::Truncated{t.received, *expected_length});
  }
  if (code != CURLE_OK) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return std::unexpected(UpdaterError::Network{std::move(detail)});
  }
  if (expected_length && *expected_length != t.received) {
    return std::unexpected(UpdaterError::Truncated{t.received, *expected_length});
  }
  try {
    start(t);  // an empty body still starts (and finishes) the download
  } catch (...) {
    return std::unexpected(UpdaterError::Network{"the progress report failed"});
  }
  return t.received;
}

}  // namespace

std::expected<std::string, UpdaterError> get_text(const Request& request, const Limits& limits) {
  std::string body;
  Transfer t;
  t.text = &body;
  QV_TRY(perform(request, limits, t));
  return body;
}

std::expected<std::uint64_t, UpdaterError> get_to_fd(const Request& request, int fd,
                                                     const Limits& limits,
                                                     const ProgressSink& sink) {
  Transfer t;
  t.fd = fd;
  t.sink = &sink;
  auto received = perform(request, limits, t);
  if (received && sink) sink(Progress{Progress::Kind::kFinished, std::nullopt, 0});
  return received;
}

}  // namespace qv_shell::updater::fetch
