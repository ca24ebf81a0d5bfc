// The HTTP client of the issuer's token endpoint (libcurl): every request limited to 15
// seconds in total, redirects never followed (a 3xx reply reaches the caller as it is),
// TLS with the system's trusted root authorities for https addresses.
//
// Only https addresses, or plain http to a loopback host (localhost, 127.0.0.0/8, ::1),
// are accepted: tokens and codes never travel unencrypted over a network.
//
// Thread-safety: one client belongs to one thread at a time; separate clients may be used
// on separate threads at once.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quen_lo_app_lib::auth {

inline constexpr std::chrono::seconds kOAuthRequestTimeout{15};

// A failure of the client. Its text starts with a fixed phrase ("builder error", "error
// sending request", "request or response body error", "error decoding response body"),
// then " for url (...)" when the address is known, then ": " and the library's detail.
struct HttpError {
  enum class Kind { kBuilder, kRequest, kBody, kDecode };
  Kind kind = Kind::kRequest;
  std::string url;  // empty when unknown
  std::string detail;

  std::string to_string() const;
};

struct HttpReply {
  long status = 0;
  // The whole body, or the failure to read it after the status arrived.
  std::expected<std::string, HttpError> body;
};

class OAuthHttpClient {
 public:
  OAuthHttpClient(OAuthHttpClient&&) noexcept;
  OAuthHttpClient& operator=(OAuthHttpClient&&) noexcept;
  OAuthHttpClient(const OAuthHttpClient&) = delete;
  OAuthHttpClient& operator=(const OAuthHttpClient&) = delete;
  ~OAuthHttpClient();

  // POSTs `form` (already encoded) as application/x-www-form-urlencoded to `url`. Adds no
  // header of its own beyond the content type; never sends credentials. Fails with kBuilder
  // for an address it refuses or cannot parse, kRequest when no reply arrived (connection,
  // TLS, time-out).
  [[nodiscard]] std::expected<HttpReply, HttpError> post_form(std::string_view url,
                                                              std::string_view form);

 private:
  friend std::expected<OAuthHttpClient, std::string> oauth_http_client();
  struct Impl;
  explicit OAuthHttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Why post_form would refuse `url` before sending anything (an address that does not parse,
// a scheme other than https, plain http to a host off the machine); nullopt when it is
// accepted. Lets a caller refuse an address before steps that come ahead of the request.
std::optional<HttpError> check_address(const std::string& url);

// A new client, or "http client: {}" with the library's description of the failure.
[[nodiscard]] std::expected<OAuthHttpClient, std::string> oauth_http_client();

}  // namespace quen_lo_app_lib::auth
