#include "qv_upload/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qv_support/http_client.hpp"
#include "qv_support/try.hpp"

namespace qv_upload::http {
namespace {

namespace support_http = qv_support::http;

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

// Keeps the reply: a 2xx body whole (capped by the client) or dropped, as asked; an error body
// up to max_error_body_bytes, with the rest read and dropped so the connection stays usable.
struct Transfer {
  const HttpOptions* options = nullptr;
  BodyPolicy policy = BodyPolicy::kKeep;
  Reply reply;
};

void keep_body(Transfer& t, long status, std::string_view chunk) {
  const bool success = support_http::is_success(status);
  if (success) {
    if (t.policy == BodyPolicy::kKeep) t.reply.body.append(chunk);
    return;
  }
  const std::size_t cap = t.options->max_error_body_bytes;
  const std::size_t room = cap - std::min(cap, t.reply.body.size());
  if (chunk.size() > room) {
    t.reply.body.append(chunk.substr(0, room));
    t.reply.body_truncated = true;
    return;
  }
  t.reply.body.append(chunk);
}

void keep_header(Transfer& t, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx): forget the previous one's headers.
    t.reply.etag.reset();
    return;
  }
  if (!t.reply.etag && iequals_prefix(line, "etag:")) {
    t.reply.etag = std::string(trim_ows(line.substr(5)));
  }
}

UploadError setup_error(support_http::SetupError e) {
  switch (e) {
    case support_http::SetupError::kOutOfMemory:
      return http_error("builder error: out of memory");
    case support_http::SetupError::kAddressRefused:
      return http_error("builder error: invalid URL");
    case support_http::SetupError::kOptionRefused:
      break;
  }
  return http_error("builder error: request options refused");
}

}  // namespace

struct HttpClient::Impl {
  support_http::Client client;

  support_http::Request base(std::string_view url) const {
    support_http::Request r;
    r.url = url;
    r.plain_http = support_http::PlainHttp::kAnywhere;
    r.redirects = support_http::Redirects::kNever;
    return r;
  }

  std::expected<Reply, UploadError> perform(Transfer& t, support_http::Request& r) {
    r.on_body = [&](std::string_view chunk) {
      keep_body(t, client.current_status(), chunk);
      return true;
    };
    r.on_header = [&](std::string_view line) { keep_header(t, line); };
    auto done = client.perform(r);
    if (!done) return std::unexpected(setup_error(done.error()));
    const support_http::Outcome& o = *done;
    if (!o.completed) {
      // A refusal whose body could not be read (or that came while we were still sending) is
      // still the peer's answer: keep its status and drop the partial body.
      if (o.status != 0 && !support_http::is_success(o.status) && !o.aborted_by_source) {
        t.reply.status = o.status;
        t.reply.body.clear();
        t.reply.body_truncated = false;
        return std::move(t.reply);
      }
      if (o.too_large)
        return std::unexpected(http_error("error decoding response body: too large"));
      return std::unexpected(http_error(fmt::format("error sending request: {}", o.detail)));
    }
    t.reply.status = o.status;
    return std::move(t.reply);
  }
};

HttpClient::HttpClient(HttpOptions options, std::unique_ptr<Impl> impl)
    : options_(options), impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, UploadError> HttpClient::create(HttpOptions options) {
  auto client = support_http::Client::create();
  if (!client) {
    return std::unexpected(http_error(
        client.error().text("client initialisation failed: ", "client initialisation failed")));
  }
  auto impl = std::make_unique<Impl>(Impl{std::move(*client)});
  return std::shared_ptr<HttpClient>(new HttpClient(options, std::move(impl)));
}

namespace {
void apply_limits(support_http::Request& r, const HttpOptions& options) {
  r.connect_timeout = options.connect_timeout;
  r.low_speed_limit = options.low_speed_limit;
  r.low_speed_time = options.low_speed_time;
}
}  // namespace

std::expected<Reply, UploadError> HttpClient::post_json(std::string_view url,
                                                        const std::optional<std::string>& bearer,
                                                        std::string_view json, BodyPolicy policy) {
  QV_TRY(validate_url(url));
  std::string authorization;
  if (bearer) {
    if (std::any_of(bearer->begin(), bearer->end(),
                    [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
      return std::unexpected(
          http_error("builder error: the access token is not a valid header value"));
    }
    authorization = "Authorization: Bearer " + *bearer;
  }
  Transfer t;
  t.options = &options_;
  t.policy = policy;
  support_http::Request r = impl_->base(url);
  r.method = support_http::Request::Method::kPost;
  r.headers = {"Content-Type: application/json", "Expect:"};
  if (bearer) r.headers.push_back(authorization);
  r.post_body = json;
  apply_limits(r, options_);
  if (policy == BodyPolicy::kKeep) r.max_reply_bytes = options_.max_reply_bytes;
  auto reply = impl_->perform(t, r);
  // The header text holds the token; wipe our copy now that the request is over.
  std::fill(authorization.begin(), authorization.end(), '\0');
  return reply;
}

std::expected<Reply, UploadError> HttpClient::put(std::string_view url, std::uint64_t length,
                                                  const BodySource& source,
                                                  const BodyRewind& rewind) {
  QV_TRY(validate_url(url));
  Transfer t;
  t.options = &options_;
  t.policy = BodyPolicy::kDiscard;
  support_http::Request r = impl_->base(url);
  r.method = support_http::Request::Method::kPut;
  // Without "Expect:" curl waits for "100 Continue" before every large body.
  r.headers = {"Expect:"};
  // A presigned address is signed over its path byte for byte.
  r.path_as_is = true;
  r.put_length = length;
  r.put_source = &source;
  r.put_rewind = &rewind;
  // Fewer, larger reads from the source; still a small fixed amount of memory.
  r.send_buffer_bytes = 512L * 1024;
  apply_limits(r, options_);
  return impl_->perform(t, r);
}

std::expected<void, UploadError> validate_url(std::string_view url) {
  using Reason = support_http::AddressRefusal::Reason;
  if (url.find('\0') != std::string_view::npos) {
    return std::unexpected(http_error("builder error: invalid URL"));
  }
  const auto checked = support_http::check_address(url, support_http::PlainHttp::kAnywhere);
  if (checked) return {};
  switch (checked.error().reason) {
    case Reason::kUnparsable:
      return std::unexpected(
          http_error(fmt::format("builder error: invalid URL: {}", checked.error().detail)));
    case Reason::kScheme:
      return std::unexpected(http_error("builder error: URL scheme is not http or https"));
    case Reason::kNoHost:
    case Reason::kPlainHttp:  // not under kAnywhere
      break;
  }
  return std::unexpected(http_error("builder error: URL has no host"));
}
}  // namespace qv_upload::http
