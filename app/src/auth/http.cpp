#include "quen_lo_app_lib/auth/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

namespace quen_lo_app_lib::auth {
namespace {

HttpError error(HttpError::Kind kind, std::string_view url, std::string detail) {
  return HttpError{kind, std::string(url), std::move(detail)};
}

bool is_loopback_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;  // curl resolves it to loopback itself
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

std::optional<HttpError> check_address(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return error(HttpError::Kind::kBuilder, url, "out of memory");
  std::optional<HttpError> result;
  char* scheme = nullptr;
  char* host = nullptr;
  if (const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    result = error(HttpError::Kind::kBuilder, url, curl_url_strerror(rc));
  } else if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
             curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    result = error(HttpError::Kind::kBuilder, url, "address without scheme or host");
  } else if (std::string_view(scheme) == "https") {
    // fine anywhere
  } else if (std::string_view(scheme) == "http") {
    if (!is_loopback_host(host)) {
      result = error(HttpError::Kind::kBuilder, url,
                     "plain http is allowed only to a loopback host; use https");
    }
  } else {
    result = error(HttpError::Kind::kBuilder, url, fmt::format("unsupported scheme {}", scheme));
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return result;
}

std::string HttpError::to_string() const {
  std::string_view phrase;
  switch (kind) {
    case Kind::kBuilder:
      phrase = "builder error";
      break;
    case Kind::kRequest:
      phrase = "error sending request";
      break;
    case Kind::kBody:
      phrase = "request or response body error";
      break;
    case Kind::kDecode:
      phrase = "error decoding response body";
      break;
  }
  std::string text(phrase);
  if (!url.empty()) text += fmt::format(" for url ({})", url);
  if (!detail.empty()) text += ": " + detail;
  return text;
}

struct OAuthHttpClient::Impl {
  CURL* handle = nullptr;
  ~Impl() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

OAuthHttpClient::OAuthHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OAuthHttpClient::OAuthHttpClient(OAuthHttpClient&&) noexcept = default;
OAuthHttpClient& OAuthHttpClient::operator=(OAuthHttpClient&&) noexcept = default;
OAuthHttpClient::~OAuthHttpClient() = default;

std::expected<OAuthHttpClient, std::string> oauth_http_client() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) {
    return std::unexpected(
        fmt::format("http client: builder error: {}", curl_easy_strerror(global)));
  }
  auto impl = std::make_unique<OAuthHttpClient::Impl>();
  impl->handle = curl_easy_init();
  if (impl->handle == nullptr) {
    return std::unexpected(std::string("http client: builder error: cannot create a transfer"));
  }
  return OAuthHttpClient(std::move(impl));
}

std::expected<HttpReply, HttpError> OAuthHttpClient::post_form(std::string_view url_view,
                                                               std::string_view form) {
  const std::string url(url_view);
  if (auto refused = check_address(url)) return std::unexpected(std::move(*refused));

  CURL* h = impl_->handle;
  curl_easy_reset(h);
  std::string body;
  char detail[CURL_ERROR_SIZE] = {};
  // Drop curl's automatic "Expect: 100-continue" on larger forms; the content type is the
  // only header the exchange needs.
  curl_slist* headers =
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kOAuthRequestTimeout).count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, std::string(form).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);

  if (rc == CURLE_OK) return HttpReply{status, std::move(body)};
  const std::string why = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
  if (status > 0) {
    return HttpReply{status, std::unexpected(error(HttpError::Kind::kBody, url, why))};
  }
  return std::unexpected(error(HttpError::Kind::kRequest, url, why));
}

}  // namespace quen_lo_app_lib::auth
