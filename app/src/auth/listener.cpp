#include "quen_lo_app_lib/auth/listener.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "qv_support/os_error.hpp"
#include "qv_support/utf8.hpp"

namespace quen_lo_app_lib::auth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kMaxRequestLine = 16384;

#define QV_SUCCESS_PAGE                                                                 \
  "<!doctype html><meta charset=utf-8><body style=\""                                   \
  "font-family:system-ui;padding:3rem;text-align:center"                                \
  "\"><h2>Signed in to Olvarn</h2><p>You can close this tab and return to the app.</p>" \
  "</body>"

constexpr char kSuccessPageText[] = QV_SUCCESS_PAGE;
static_assert(sizeof(kSuccessPageText) - 1 == 189);
constexpr char kSuccessResponseText[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 189\r\n"
    "Connection: close\r\n"
    "\r\n" QV_SUCCESS_PAGE;
static_assert(sizeof(kSuccessResponseText) - 1 == 288);
constexpr char kNotFoundResponseText[] =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";
static_assert(sizeof(kNotFoundResponseText) - 1 == 64);

#undef QV_SUCCESS_PAGE

// Milliseconds left until `deadline` for poll(), rounded up so we never spin at the end.
int poll_timeout(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// True when `fd` became readable; false at the deadline.
std::expected<bool, int> wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, poll_timeout(deadline));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return std::unexpected(errno);
    if (n == 0 && Clock::now() >= deadline) return false;
  }
}

CallbackWaitError failed(std::string text) {
  return {CallbackWaitError::Kind::kFailed, std::move(text)};
}
CallbackWaitError timed_out() { return {CallbackWaitError::Kind::kTimedOut, {}}; }

// Write errors are ignored by design: the browser may already be gone.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Closing a socket with unread request bytes makes the kernel send a reset, which can
// destroy the response before the browser reads it. So: end our side, then discard what
// the client still sends for a short moment before closing.
void finish(Socket connection) {
  shutdown(connection.get(), SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(200);
  char sink[4096];
  std::size_t drained = 0;
  while (drained < 65536) {
    auto readable = wait_readable(connection.get(), deadline);
    if (!readable || !*readable) break;
    const ssize_t n = recv(connection.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

// The second piece of `line` split at runs of Unicode white space; empty when missing.
std::string_view request_target(std::string_view line) {
  int piece = 0;
  std::size_t start = 0;
  bool in_piece = false;
  for (std::size_t pos = 0; pos < line.size();) {
    const std::size_t at = pos;
    const auto c = qv_support::utf8::decode_next(line, pos);
    if (!c) {  // cannot happen on sanitized text; count the byte as content
      pos = at + 1;
    }
    const bool space = c && qv_support::utf8::is_unicode_whitespace(*c);
    if (!space && !in_piece) {
      in_piece = true;
      start = at;
      ++piece;
    } else if (space && in_piece) {
      in_piece = false;
      if (piece == 2) return line.substr(start, at - start);
    }
  }
  if (in_piece && piece == 2) return line.substr(start);
  return {};
}

}  // namespace

const std::string_view kSuccessPage{kSuccessPageText, sizeof(kSuccessPageText) - 1};
const std::string_view kSuccessResponse{kSuccessResponseText, sizeof(kSuccessResponseText) - 1};
const std::string_view kNotFoundResponse{kNotFoundResponseText, sizeof(kNotFoundResponseText) - 1};

std::expected<LoopbackListener, std::string> bind_loopback(std::span<const std::uint16_t> ports) {
  for (const std::uint16_t port : ports) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) continue;
    const int on = 1;
    setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) continue;
    if (listen(socket.get(), 128) != 0) continue;
    socklen_t len = sizeof addr;
    if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    return LoopbackListener(std::move(socket), ntohs(addr.sin_port));
  }
  return std::unexpected(fmt::format("could not bind any loopback callback port ([{}] all in use)",
                                     fmt::join(ports, ", ")));
}

namespace {

// One read from a connection into its request buffer. The request line once it is complete
// (or the peer has ended its side), nullopt while more is needed, or the reason to give up.
std::optional<std::expected<std::string, CallbackWaitError>> read_more(int connection,
                                                                       std::string& buffer) {
  char chunk[kReadChunk];
  const ssize_t n = recv(connection, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(failed("read callback: " + qv_support::os_error_text(errno)));
  }
  if (n == 0) return qv_support::utf8::sanitize(buffer);
  buffer.append(chunk, static_cast<std::size_t>(n));
  // Checked before looking for the line end: a line end arriving in the read that
  // crosses the limit does not rescue the request.
  if (buffer.size() > kMaxRequestLine) {
    return std::unexpected(failed("callback request line too long"));
  }
  if (const auto end = buffer.find("\r\n"); end != std::string::npos) {
    return qv_support::utf8::sanitize(std::string_view(buffer).substr(0, end));
  }
  return std::nullopt;
}

// A connection whose request line is still arriving.
struct OpenConnection {
  Socket socket;
  std::string buffer;
};

// Browsers open speculative connections that may never send anything; a few of them are
// watched at once, and past this many the oldest is given up unanswered.
constexpr std::size_t kMaxOpenConnections = 16;

}  // namespace

std::expected<std::string, CallbackWaitError> read_request_line(int connection,
                                                                Clock::time_point deadline) {
  std::string buffer;
  buffer.reserve(kReadChunk);
  for (;;) {
    auto readable = wait_readable(connection, deadline);
    if (!readable)
      return std::unexpected(
          failed("read callback: " + qv_support::os_error_text(readable.error())));
    if (!*readable) return std::unexpected(timed_out());
    if (auto line = read_more(connection, buffer)) return std::move(*line);
  }
}

std::expected<std::string, CallbackWaitError> wait_for_callback(const LoopbackListener& listener,
                                                                Clock::time_point deadline) {
  // Every connection is watched at the same time, so one that connects and stays silent never
  // holds up the callback behind it.
  std::vector<OpenConnection> open;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({listener.fd(), POLLIN, 0});
    for (const auto& c : open) fds.push_back({c.socket.get(), POLLIN, 0});
    const int ready = poll(fds.data(), fds.size(), poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed("await callback: " + qv_support::os_error_text(errno)));
    }
    if (ready == 0) {
      if (Clock::now() >= deadline) return std::unexpected(timed_out());
      continue;
    }

    // Connections first (in the order they came), then whatever the listener has waiting.
    std::vector<std::size_t> done;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (fds[i + 1].revents == 0) continue;
      auto line = read_more(open[i].socket.get(), open[i].buffer);
      if (!line) continue;
      if (!*line) return std::unexpected(std::move(line->error()));

      const std::string_view target = request_target(**line);
      const std::size_t question = target.find('?');
      const std::string_view path = target.substr(0, question);
      const std::string_view query =
          question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
      if (path == "/callback" && !query.empty()) {
        std::string result(query);
        send_all(open[i].socket.get(), kSuccessResponse);
        finish(std::move(open[i].socket));
        return result;
      }
      send_all(open[i].socket.get(), kNotFoundResponse);
      finish(std::move(open[i].socket));
      done.push_back(i);
    }
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(*it));
    }

    if (fds[0].revents == 0) continue;
    for (;;) {
      Socket connection(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() < 0) {
        // Nothing more waiting, or a client that gave up between poll and accept: not a
        // failure of the listener.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
          break;
        }
        return std::unexpected(failed("await callback: " + qv_support::os_error_text(errno)));
      }
      if (open.size() == kMaxOpenConnections) open.erase(open.begin());
      open.push_back({std::move(connection), {}});
      open.back().buffer.reserve(kReadChunk);
    }
  }
}

}  // namespace quen_lo_app_lib::auth
