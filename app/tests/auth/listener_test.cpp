#include "quen_lo_app_lib/auth/listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

namespace quen_lo_app_lib::auth {
namespace {

using namespace std::chrono_literals;
constexpr std::uint16_t kAnyPort[] = {0};

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

Socket connect_to(std::uint16_t port) {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return s;
}

void send_text(const Socket& s, std::string_view text) {
  ASSERT_EQ(send(s.get(), text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
}

// Everything the server sends until it closes its side.
std::string read_all(const Socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{s.get(), POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = recv(s.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(Responses, AreByteExact) {
  EXPECT_EQ(kSuccessPage.size(), 189u);
  EXPECT_EQ(kSuccessResponse.size(), 288u);
  EXPECT_EQ(kNotFoundResponse,
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(std::string(kSuccessResponse),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 189\r\n"
            "Connection: close\r\n\r\n"
            "<!doctype html><meta charset=utf-8><body style=\"font-family:system-ui;padding:3rem;"
            "text-align:center\"><h2>Signed in to Olvarn</h2><p>You can close this tab and return "
            "to the app.</p></body>");
}

TEST(BindLoopback, TakesTheFirstFreePortOnLoopbackOnly) {
  auto busy = bind_loopback(kAnyPort);
  ASSERT_TRUE(busy.has_value());
  auto probe = bind_loopback(kAnyPort);
  ASSERT_TRUE(probe.has_value());
  const std::uint16_t free_port = probe->port();
  probe = std::unexpected(std::string());  // close it so the port is free again

  const std::uint16_t ports[] = {busy->port(), free_port};
  auto bound = bind_loopback(ports);
  ASSERT_TRUE(bound.has_value()) << bound.error();
  EXPECT_EQ(bound->port(), free_port);

  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(bound->fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(BindLoopback, AllBusyNamesEveryPortTried) {
  auto a = bind_loopback(kAnyPort);
  auto b = bind_loopback(kAnyPort);
  ASSERT_TRUE(a && b);
  const std::uint16_t ports[] = {a->port(), b->port()};
  const auto result = bind_loopback(ports);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "could not bind any loopback callback port ([" +
                                std::to_string(a->port()) + ", " + std::to_string(b->port()) +
                                "] all in use)");
}

class WaitForCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = bind_loopback(kAnyPort);
    ASSERT_TRUE(bound.has_value());
    listener_.emplace(std::move(*bound));
  }
  std::future<std::expected<std::string, CallbackWaitError>> start(
      std::chrono::milliseconds limit = 10s) {
    return std::async(std::launch::async,
                      [this, limit] { return wait_for_callback(*listener_, in(limit)); });
  }
  // Sends `request` on a new connection and returns what came back before the close.
  std::string exchange(std::string_view request) {
    Socket s = connect_to(listener_->port());
    send_text(s, request);
    return read_all(s);
  }

  std::optional<LoopbackListener> listener_;
};

TEST_F(WaitForCallback, RoutesUntilAProperCallbackArrives) {
  auto wait = start();
  // Each of these is answered 404 and the wait goes on.
  const char* not_found[] = {
      "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /callback HTTP/1.1\r\n\r\n",
      "GET /callback? HTTP/1.1\r\n\r\n",
      "GET /Callback?code=a HTTP/1.1\r\n\r\n",
      "GET /callback/?code=a HTTP/1.1\r\n\r\n",
      "GET http://127.0.0.1/callback?code=a HTTP/1.1\r\n\r\n",
      "GET\r\n\r\n",
      "\r\n",
  };
  for (const char* request : not_found) {
    EXPECT_EQ(exchange(request), kNotFoundResponse) << request;
  }
  EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout);

  // Extra white space between method and target is fine; the query comes back undecoded,
  // error replies included.
  EXPECT_EQ(exchange("GET \t /callback?error=access_denied&x=a%2Bb+c HTTP/1.1\r\nHost: x\r\n\r\n"),
            kSuccessResponse);
  const auto result = wait.get();
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(*result, "error=access_denied&x=a%2Bb+c");
}

TEST_F(WaitForCallback, AssemblesARequestLineSentInPieces) {
  auto wait = start();
  Socket s = connect_to(listener_->port());
  for (std::string_view piece :
       {"GE", "T /call", "back?code=1&st", "ate=2 HTTP/1.1\r", "\nHost: x\r\n\r\n"}) {
    send_text(s, piece);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(read_all(s), kSuccessResponse);
  EXPECT_EQ(wait.get().value_or("<error>"), "code=1&state=2");
}

TEST_F(WaitForCallback, ServesALineEndedByTheClientClosing) {
  auto wait = start();
  Socket s = connect_to(listener_->port());
  send_text(s, "GET /callback?code=x&state=y");
  shutdown(s.get(), SHUT_WR);
  EXPECT_EQ(read_all(s), kSuccessResponse);
  EXPECT_EQ(wait.get().value_or("<error>"), "code=x&state=y");
}

TEST_F(WaitForCallback, InvalidUtf8BecomesReplacementCharacters) {
  auto wait = start();
  EXPECT_EQ(exchange("GET /callback?code=\xFF&state=s HTTP/1.1\r\n\r\n"), kSuccessResponse);
  EXPECT_EQ(wait.get().value_or("<error>"), "code=\xEF\xBF\xBD&state=s");
}

TEST_F(WaitForCallback, RequestLineLimit) {
  // A line whose CR LF arrives before the buffer passes 16384 bytes is served.
  {
    auto wait = start();
    const std::string query = "code=" + std::string(16384 - 2 - 20, 'a');
    const std::string line = "GET /callback?" + query;
    ASSERT_EQ(line.size() + 2, 16383u);
    EXPECT_EQ(exchange(line + "\r\n"), kSuccessResponse);
    EXPECT_EQ(wait.get().value_or("<error>"), query);
  }
  // Passing 16384 bytes without a line end ends the wait, even when the CR LF comes in the
  // same read, and no response is sent.
  {
    auto wait = start();
    Socket s = connect_to(listener_->port());
    const std::string head = "GET /callback?code=" + std::string(16380 - 19, 'a');
    ASSERT_EQ(head.size(), 16380u);
    send_text(s, head);
    std::this_thread::sleep_for(50ms);
    send_text(s, "aaaaaaa\r\n");
    const auto result = wait.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CallbackWaitError::Kind::kFailed);
    EXPECT_EQ(result.error().text, "callback request line too long");
    EXPECT_EQ(read_all(s), "");
  }
}

TEST_F(WaitForCallback, SilentAndUnfinishedConnectionsDoNotHoldUpTheCallback) {
  auto wait = start(3s);
  Socket silent = connect_to(listener_->port());  // a browser's speculative connection
  Socket partial = connect_to(listener_->port());
  send_text(partial, "GET /call");
  EXPECT_EQ(exchange("GET /favicon.ico HTTP/1.1\r\n\r\n"), kNotFoundResponse);
  EXPECT_EQ(exchange("GET /callback?code=3 HTTP/1.1\r\n\r\n"), kSuccessResponse);
  const auto result = wait.get();
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(*result, "code=3");
  // The connections still waiting are closed unanswered when the wait ends.
  send_text(partial, "back?code=4 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_all(silent), "");
  EXPECT_EQ(read_all(partial), "");
}

TEST_F(WaitForCallback, TheOldestSilentConnectionMakesRoomForANewOne) {
  auto wait = start();
  std::vector<Socket> silent;
  for (int i = 0; i < 17; ++i) silent.push_back(connect_to(listener_->port()));
  // Pushed out by the seventeenth: closed, with nothing sent.
  pollfd p{silent.front().get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_EQ(recv(silent.front().get(), &byte, 1, 0), 0);
  // The newest still counts: its request is served.
  send_text(silent.back(), "GET /callback?code=5 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_all(silent.back()), kSuccessResponse);
  EXPECT_EQ(wait.get().value_or("<error>"), "code=5");
}

TEST_F(WaitForCallback, TimesOutButKeepsTheListener) {
  Socket silent = connect_to(listener_->port());  // holds up the wait without sending
  const auto result = wait_for_callback(*listener_, in(150ms));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, CallbackWaitError::Kind::kTimedOut);

  // The listener is still bound and serves a later wait.
  auto wait = start();
  EXPECT_EQ(exchange("GET /callback?code=1 HTTP/1.1\r\n\r\n"), kSuccessResponse);
  EXPECT_EQ(wait.get().value_or("<error>"), "code=1");
}

TEST_F(WaitForCallback, AClientThatVanishesDoesNotBreakTheWait) {
  auto wait = start();
  {
    // Sends a request and closes without reading: our write must not raise SIGPIPE.
    Socket s = connect_to(listener_->port());
    const linger reset{1, 0};
    setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    send_text(s, "GET /favicon.ico HTTP/1.1\r\n\r\n");
  }
  EXPECT_EQ(exchange("GET /callback?code=2 HTTP/1.1\r\n\r\n"), kSuccessResponse);
  EXPECT_EQ(wait.get().value_or("<error>"), "code=2");
}

}  // namespace
}  // namespace quen_lo_app_lib::auth
