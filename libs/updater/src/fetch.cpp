#include "fetch.hpp"

#include <fmt/format.h>

#include <optional>

#include "qv_support/fd.hpp"
#include "qv_support/http_client.hpp"
#include "qv_support/os_error.hpp"
#include "qv_support/try.hpp"

namespace qv_shell::updater::fetch {
namespace {

struct Transfer {
  const qv_support::http::Client* client = nullptr;
  std::string* text = nullptr;  // either a text body ...
  int fd = -1;                  // ... or a file
  const ProgressSink* sink = nullptr;
  std::uint64_t received = 0;
  bool started = false;
  bool refused = false;  // not a 2xx reply: its body is not wanted
  std::optional<int> write_errno;
};

void report(Transfer& t, const Progress& progress) {
  if (t.sink != nullptr && *t.sink) (*t.sink)(progress);
}

void start(Transfer& t, std::optional<std::uint64_t> length) {
  if (t.started) return;
  t.started = true;
  report(t, Progress{Progress::Kind::kStarted, length, 0});
}

// One chunk of the body; false ends the transfer. What it throws ends it too (a failed report).
bool on_body(Transfer& t, std::string_view chunk) {
  const long status = t.client->current_status();
  if (!qv_support::http::is_success(status)) {
    t.refused = true;
    return false;  // the status is the answer
  }
  start(t, t.client->current_content_length());
  if (t.text != nullptr) {
    t.text->append(chunk);
  } else if (auto written = qv_support::write_all(t.fd, chunk); !written) {
    t.write_errno = written.error();
    return false;
  }
  t.received += chunk.size();
  report(t, Progress{Progress::Kind::kProgress, std::nullopt, chunk.size()});
  return true;
}

std::expected<std::uint64_t, UpdaterError> perform(const Request& request, const Limits& limits,
                                                   Transfer& t) {
  const std::string_view what = request.body_what;
  auto client = qv_support::http::Client::create();
  if (!client) {
    return std::unexpected(
        UpdaterError::Network{client.error().text("", "cannot start a request")});
  }
  QV_TRY(check_url(request.url, request.url_what, limits.allow_loopback_http));
  t.client = &*client;

  qv_support::http::Request r;
  r.url = request.url;
  r.plain_http = limits.allow_loopback_http ? qv_support::http::PlainHttp::kLoopbackOnly
                                            : qv_support::http::PlainHttp::kNever;
  // Release storage may redirect to a CDN; only to https, and plain http is never redirected.
  r.redirects = qv_support::http::Redirects::kHttpsOnly;
  r.connect_timeout = limits.connect_timeout;
  r.total_timeout = limits.total_timeout;
  r.low_speed_limit = limits.low_speed_limit;
  r.low_speed_time = limits.low_speed_time;
  r.max_reply_bytes = limits.max_bytes;
  r.refuse_declared_oversize = true;
  r.receive_buffer_bytes = 64L * 1024;
  r.on_body = [&t](std::string_view chunk) { return on_body(t, chunk); };
  auto done = client->perform(r);
  if (!done) return std::unexpected(UpdaterError::Network{"cannot set up the request"});
  const qv_support::http::Outcome& o = *done;

  if (t.refused || (o.completed && !qv_support::http::is_success(o.status))) {
    return std::unexpected(UpdaterError::Status{o.status});
  }
  if (o.too_large) {
    return std::unexpected(UpdaterError::TooLarge{std::string(what), limits.max_bytes});
  }
  if (t.write_errno) {
    return std::unexpected(UpdaterError::Io{
        fmt::format("cannot write the download: {}", qv_support::os_error_text(*t.write_errno))});
  }
  if (o.callback_failed)
    return std::unexpected(UpdaterError::Network{"the progress report failed"});
  if (o.partial && o.content_length) {
    return std::unexpected(UpdaterError::Truncated{t.received, *o.content_length});
  }
  if (!o.completed) return std::unexpected(UpdaterError::Network{o.detail});
  if (o.content_length && *o.content_length != t.received) {
    return std::unexpected(UpdaterError::Truncated{t.received, *o.content_length});
  }
  try {
    start(t, o.content_length);  // an empty body still starts (and finishes) the download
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
