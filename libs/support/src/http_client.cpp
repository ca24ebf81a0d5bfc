#include "qv_support/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "qv_support/loopback.hpp"

namespace qv_support::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

struct Slist {
  curl_slist* list = nullptr;
  Slist() = default;
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  ~Slist() { curl_slist_free_all(list); }
  bool append(std::string_view line) {
    std::string text(line);
    curl_slist* next = curl_slist_append(list, text.c_str());
    // A header may hold a credential: wipe our copy once curl has its own.
    std::fill(text.begin(), text.end(), '\0');
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

long status_of(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::optional<std::uint64_t> content_length_of(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

// The state of one perform(), reached from libcurl's C callbacks.
struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  std::uint64_t received_ok = 0;  // bytes of a 2xx body passed on
  bool too_large = false;
  bool stopped_by_sink = false;
  bool callback_failed = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    const Request& r = *t.request;
    const long status = status_of(t.curl);
    if (is_success(status) && r.max_reply_bytes) {
      if (t.received_ok + n > *r.max_reply_bytes) {
        t.too_large = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
      }
      t.received_ok += n;
    }
    if (r.on_body && !r.on_body(std::string_view(data, n))) {
      t.stopped_by_sink = true;
      return 0;
    }
    return n;
  } catch (...) {
    t.callback_failed = true;
    return 0;
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    if (t.request->on_header) t.request->on_header(std::string_view(data, n));
    return n;
  } catch (...) {
    t.callback_failed = true;
    return 0;
  }
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    const auto n =
        (*t.request->put_source)(std::span(reinterpret_cast<std::byte*>(buffer), size * count));
    return n ? *n : CURL_READFUNC_ABORT;
  } catch (...) {
    t.callback_failed = true;
    return CURL_READFUNC_ABORT;
  }
}

// curl seeks only to resend the body (a retry on a fresh connection), always from its start.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  const auto* rewind = t.request->put_rewind;
  if (origin != SEEK_SET || offset != 0 || rewind == nullptr || !*rewind) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  try {
    return (*rewind)() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  } catch (...) {
    t.callback_failed = true;
    return CURL_SEEKFUNC_FAIL;
  }
}

std::expected<AddressParts, std::string> address_parts(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (handle == nullptr) return std::unexpected(std::string("out of memory"));
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
      rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  return AddressParts{url_part(handle.get(), CURLUPART_SCHEME),
                      url_part(handle.get(), CURLUPART_HOST)};
}

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return global;
}

}  // namespace

std::expected<AddressParts, AddressRefusal> check_address(std::string_view url, PlainHttp rule) {
  using Reason = AddressRefusal::Reason;
  auto parts = address_parts(url);
  if (!parts) return std::unexpected(AddressRefusal{Reason::kUnparsable, {}, parts.error()});
  const auto refuse = [&](Reason reason) {
    return std::unexpected(AddressRefusal{reason, std::move(*parts), {}});
  };
  const bool https = parts->scheme == "https";
  if (!https && parts->scheme != "http") return refuse(Reason::kScheme);
  if (!parts->host || parts->host->empty()) return refuse(Reason::kNoHost);
  if (!https) {
    const bool allowed = rule == PlainHttp::kAnywhere ||
                         (rule == PlainHttp::kLoopbackOnly && is_loopback_host(*parts->host));
    if (!allowed) return refuse(Reason::kPlainHttp);
  }
  return std::move(*parts);
}

bool address_allowed(std::string_view url, PlainHttp rule) {
  return check_address(url, rule).has_value();
}

std::string InitError::text(std::string_view prefix, std::string_view handle_text) const {
  if (!global) return std::string(handle_text);
  std::string out(prefix);
  out += detail;
  return out;
}

std::string redact(std::string text, std::string_view secret) {
  constexpr std::string_view kMask = "<redacted>";
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), kMask);
    pos += kMask.size();
  }
  return text;
}

struct Client::Impl {
  CURL* curl = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, InitError> Client::create() {
  if (const CURLcode global = global_init(); global != CURLE_OK) {
    return std::unexpected(InitError{true, curl_easy_strerror(global)});
  }
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return std::unexpected(InitError{false, {}});
  return Client(std::move(impl));
}

long Client::current_status() const { return status_of(impl_->curl); }

std::optional<std::uint64_t> Client::current_content_length() const {
  return content_length_of(impl_->curl);
}

std::expected<Outcome, SetupError> Client::perform(const Request& r) {
  if (!address_allowed(r.url, r.plain_http)) return std::unexpected(SetupError::kAddressRefused);
  Slist headers;
  for (const std::string_view h : r.headers) {
    if (!headers.append(h)) return std::unexpected(SetupError::kOutOfMemory);
  }

  CURL* c = impl_->curl;
  // A reset keeps the connection cache; nothing of the previous request carries over.
  curl_easy_reset(c);
  impl_->error_buffer[0] = '\0';
  Transfer t;
  t.curl = c;
  t.request = &r;
  const std::string url(r.url);
  const bool https = url.size() >= 6 && curl_strnequal(url.c_str(), "https:", 6);

  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  if (r.redirects == Redirects::kHttpsOnly) {
    // Plain http is never redirected; https only ever to https.
    ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, https ? "https" : "http") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, https ? 1L : 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L) == CURLE_OK;
  } else {
    ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  }
  ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                              static_cast<long>(r.connect_timeout.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count())) ==
                 CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(r.low_speed_limit)) ==
                 CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                              static_cast<long>(r.low_speed_time.count())) == CURLE_OK;
  if (r.receive_buffer_bytes > 0) {
    ok = ok && curl_easy_setopt(c, CURLOPT_BUFFERSIZE, r.receive_buffer_bytes) == CURLE_OK;
  }
  if (r.refuse_declared_oversize && r.max_reply_bytes) {
    ok = ok && curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                                static_cast<curl_off_t>(*r.max_reply_bytes)) == CURLE_OK;
  }
  if (r.path_as_is) ok = ok && curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->error_buffer) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  if (headers.list != nullptr) {
    ok = ok && curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK;
  }
  switch (r.method) {
    case Request::Method::kGet:
      break;
    case Request::Method::kPost:
      ok = ok && curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK;
      ok = ok && curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.post_body.data()) == CURLE_OK;
      ok = ok && curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(r.post_body.size())) == CURLE_OK;
      break;
    case Request::Method::kPut:
      if (r.put_source == nullptr || !*r.put_source)
        return std::unexpected(SetupError::kOptionRefused);
      ok = ok && curl_easy_setopt(c, CURLOPT_UPLOAD, 1L) == CURLE_OK;
      ok = ok && curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_read) == CURLE_OK;
      ok = ok && curl_easy_setopt(c, CURLOPT_READDATA, &t) == CURLE_OK;
      ok = ok && curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &on_seek) == CURLE_OK;
      ok = ok && curl_easy_setopt(c, CURLOPT_SEEKDATA, &t) == CURLE_OK;
      ok = ok && curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                                  static_cast<curl_off_t>(r.put_length)) == CURLE_OK;
      if (r.send_buffer_bytes > 0) {
        ok = ok && curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, r.send_buffer_bytes) == CURLE_OK;
      }
      break;
  }
  if (!ok) return std::unexpected(SetupError::kOptionRefused);

  const CURLcode code = curl_easy_perform(c);
  // The header list and the body are freed when this returns; the handle must not keep them.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

  Outcome out;
  out.completed = code == CURLE_OK;
  out.status = status_of(c);
  out.content_length = content_length_of(c);
  out.too_large = t.too_large || code == CURLE_FILESIZE_EXCEEDED;
  out.stopped_by_sink = t.stopped_by_sink;
  out.aborted_by_source = code == CURLE_ABORTED_BY_CALLBACK;
  out.callback_failed = t.callback_failed;
  out.partial = code == CURLE_PARTIAL_FILE;
  if (code != CURLE_OK) {
    std::string detail = impl_->error_buffer[0] != '\0' ? std::string(impl_->error_buffer)
                                                        : std::string(curl_easy_strerror(code));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    // curl's error buffer should never hold the address, but a credential must not ride along
    // if some version ever puts it there.
    detail = redact(std::move(detail), r.url);
    if (const auto q = r.url.find('?'); q != std::string_view::npos) {
      detail = redact(std::move(detail), r.url.substr(q));
    }
    out.detail = std::move(detail);
  }
  return out;
}

}  // namespace qv_support::http
