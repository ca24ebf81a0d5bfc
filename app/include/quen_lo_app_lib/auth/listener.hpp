// The loopback responder that receives the identity provider's redirect during a browser
// sign-in. Not a general HTTP server: it reads only the request line of each connection,
// answers every connection with one of two fixed responses and knows one path, "/callback".
// It watches every open connection at once, so a client that connects and sends nothing
// (a browser's speculative connection) never holds up the callback.
//
// Thread-safety: a LoopbackListener belongs to the one sign-in that bound it; its functions
// run on that sign-in's thread. Writes use MSG_NOSIGNAL, so a vanished browser never raises
// SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qv_support/fd.hpp"

namespace quen_lo_app_lib::auth {

inline constexpr std::uint16_t kCallbackPorts[] = {8765, 8766, 8767, 8768, 8769};

// The 189-byte page and the two complete responses (288 and 64 bytes).
extern const std::string_view kSuccessPage;
extern const std::string_view kSuccessResponse;
extern const std::string_view kNotFoundResponse;

// An owned socket descriptor, closed on destruction. Move-only.
using Socket = qv_support::UniqueFd;

// A TCP listener bound to 127.0.0.1 (address reuse on, backlog 128). Closing it (by
// destruction) frees the port.
class LoopbackListener {
 public:
  LoopbackListener(Socket socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {}
  int fd() const { return socket_.get(); }
  std::uint16_t port() const { return port_; }

 private:
  Socket socket_;
  std::uint16_t port_;
};

// Binds the first port of `ports` that can be bound, in order (port 0 lets the system pick,
// for tests). Errors of single attempts are dropped; when none can be bound the text is
// "could not bind any loopback callback port ([8765, 8766, 8767, 8768, 8769] all in use)"
// with the ports tried.
[[nodiscard]] std::expected<LoopbackListener, std::string> bind_loopback(
    std::span<const std::uint16_t> ports = kCallbackPorts);

// Why waiting for the callback ended without a query.
struct CallbackWaitError {
  enum class Kind { kTimedOut, kFailed };
  Kind kind = Kind::kFailed;
  // For kFailed: "await callback: {}", "read callback: {}" or "callback request line too long".
  std::string text;
};

// Serves connections, each as soon as its request line is complete, until one asks for
// "/callback" with a non-empty query; that one gets the success response and its query
// (undecoded) is the result. Every other connection whose request line was read gets the
// not-found response. At most 16 connections wait for their request line at once; a newer
// one pushes the oldest out unanswered. Ends early with kTimedOut at `deadline` (open
// connections are closed, the listener is not), or with kFailed when accepting or reading
// fails.
[[nodiscard]] std::expected<std::string, CallbackWaitError> wait_for_callback(
    const LoopbackListener& listener, std::chrono::steady_clock::time_point deadline);

// Reads the request line of a connection (the caller keeps the connection to answer it):
// the bytes before the first CR LF, or everything up to the peer's end of stream, with
// invalid UTF-8 replaced by U+FFFD. Reads 1024 bytes at a time and fails with "callback
// request line too long" once more than 16384 bytes have arrived without a line end.
[[nodiscard]] std::expected<std::string, CallbackWaitError> read_request_line(
    int connection, std::chrono::steady_clock::time_point deadline);

}  // namespace quen_lo_app_lib::auth
