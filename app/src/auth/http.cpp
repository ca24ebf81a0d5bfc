#include "quen_lo_app_lib/auth/http.hpp"

#include <fmt/format.h>

#include <optional>

#include "qv_support/http_client.hpp"

namespace quen_lo_app_lib::auth {
namespace {

HttpError error(HttpError::Kind kind, std::string_view url, std::string detail) {
  return HttpError{kind, std::string(url), std::move(detail)};
}

}  // namespace

std::optional<HttpError> check_address(const std::string& url) {
  using Reason = qv_support::http::AddressRefusal::Reason;
  const auto checked =
      qv_support::http::check_address(url, qv_support::http::PlainHttp::kLoopbackOnly);
  if (checked) return std::nullopt;
  const auto& refusal = checked.error();
  const auto& parts = refusal.parts;
  switch (refusal.reason) {
    case Reason::kUnparsable:
      return error(HttpError::Kind::kBuilder, url, refusal.detail);
    case Reason::kScheme:
      if (parts.scheme && parts.host) {
        return error(HttpError::Kind::kBuilder, url,
                     fmt::format("unsupported scheme {}", *parts.scheme));
      }
      break;
    case Reason::kNoHost:
      break;
    case Reason::kPlainHttp:
      return error(HttpError::Kind::kBuilder, url,
                   "plain http is allowed only to a loopback host; use https");
  }
  return error(HttpError::Kind::kBuilder, url, "address without scheme or host");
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
  qv_support::http::Client client;
};

OAuthHttpClient::OAuthHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OAuthHttpClient::OAuthHttpClient(OAuthHttpClient&&) noexcept = default;
OAuthHttpClient& OAuthHttpClient::operator=(OAuthHttpClient&&) noexcept = default;
OAuthHttpClient::~OAuthHttpClient() = default;

std::expected<OAuthHttpClient, std::string> oauth_http_client() {
  auto client = qv_support::http::Client::create();
  if (!client) {
    return std::unexpected(client.error().text(
        "http client: builder error: ", "http client: builder error: cannot create a transfer"));
  }
  return OAuthHttpClient(
      std::make_unique<OAuthHttpClient::Impl>(OAuthHttpClient::Impl{std::move(*client)}));
}

std::expected<HttpReply, HttpError> OAuthHttpClient::post_form(std::string_view url_view,
                                                               std::string_view form) {
  const std::string url(url_view);
  if (auto refused = check_address(url)) return std::unexpected(std::move(*refused));

  std::string body;
  qv_support::http::Request r;
  r.method = qv_support::http::Request::Method::kPost;
  r.url = url;
  r.plain_http = qv_support::http::PlainHttp::kLoopbackOnly;
  r.redirects = qv_support::http::Redirects::kNever;
  // Drop curl's automatic "Expect: 100-continue" on larger forms; the content type is the
  // only header the exchange needs.
  r.headers = {"Content-Type: application/x-www-form-urlencoded", "Expect:"};
  r.post_body = form;
  r.total_timeout = kOAuthRequestTimeout;
  r.on_body = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto done = impl_->client.perform(r);
  if (!done) {
    return std::unexpected(error(HttpError::Kind::kBuilder, url,
                                 done.error() == qv_support::http::SetupError::kOutOfMemory
                                     ? "out of memory"
                                     : "the request could not be set up"));
  }
  if (done->completed) return HttpReply{done->status, std::move(body)};
  if (done->status > 0) {
    return HttpReply{done->status,
                     std::unexpected(error(HttpError::Kind::kBody, url, done->detail))};
  }
  return std::unexpected(error(HttpError::Kind::kRequest, url, done->detail));
}

}  // namespace quen_lo_app_lib::auth
