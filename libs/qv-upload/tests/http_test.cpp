// The upload API client and the presigned PUTs against the fake backend on loopback.
#include "qv_upload/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fake_backend.hpp"
#include "qv_upload/client.hpp"

namespace qv_upload::http {
namespace {

using testing::Endpoint;
using testing::FakeBackend;
using testing::Fault;

std::shared_ptr<HttpClient> new_client(HttpOptions options = {}) {
  auto client = HttpClient::create(options);
  if (!client) std::abort();
  return *client;
}

TokenProvider fixed_token(std::optional<std::string> token) {
  return [token] { return token; };
}

TEST(HttpBackend, TrailingSlashesLeaveOneSlashBeforeThePath) {
  FakeBackend fake;
  auto backend = HttpBackend::with_token_provider(new_client(), fake.base_url() + "///",
                                                  fixed_token("test-token"));
  EXPECT_EQ(backend.base_url(), fake.base_url());
  auto created = backend.create("k", 2);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_EQ(created->part_urls.size(), 2u);
}

TEST(HttpBackend, BaseUrlThatDoesNotParseSendsNothing) {
  for (const std::string base : {"", "///", "ftp://127.0.0.1", "file:///tmp"}) {
    auto backend = HttpBackend::with_token_provider(new_client(), base, fixed_token("t"));
    auto created = backend.create("k", 1);
    ASSERT_FALSE(created.has_value()) << base;
    EXPECT_TRUE(created.error().is<UploadError::Http>()) << created.error().to_string();
  }
}

TEST(HttpBackend, BearerHeaderFollowsTheProviderOnEveryRequest) {
  FakeBackend fake(testing::FakeOptions{std::nullopt, true});
  std::optional<std::string> token;
  auto backend =
      HttpBackend::with_token_provider(new_client(), fake.base_url(), [&token] { return token; });
  ASSERT_TRUE(backend.presign_put("a").has_value());
  token = "first";
  ASSERT_TRUE(backend.presign_put("b").has_value());
  token = "second";
  ASSERT_TRUE(backend.presign_put("c").has_value());
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].authorization.has_value());
  EXPECT_EQ(seen[1].authorization, "Bearer first");
  EXPECT_EQ(seen[2].authorization, "Bearer second");
}

TEST(HttpBackend, TokenWithControlCharacterIsRefusedBeforeSending) {
  FakeBackend fake;
  for (const std::string& token :
       {std::string("abc\r\nX-Injected: 1"), std::string("a\0b", 3), std::string("tab\there")}) {
    auto backend =
        HttpBackend::with_token_provider(new_client(), fake.base_url(), fixed_token(token));
    auto got = backend.presign_put("k");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<UploadError::Http>());
    EXPECT_EQ(got.error().to_string().find("abc"), std::string::npos);
  }
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST(HttpBackend, RefusedRequestsCarryStatusAndBodyButNeverTheToken) {
  FakeBackend fake;
  fake.push_fault(Endpoint::kCreate, Fault::status_of(500, "boom: token test-token leaked"));
  auto backend =
      HttpBackend::with_token_provider(new_client(), fake.base_url(), fixed_token("test-token"));
  auto created = backend.create("k", 1);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().to_string(),
            "backend error: HTTP 500 Internal Server Error: boom: token <redacted> leaked");

  auto wrong = HttpBackend::with_token_provider(new_client(), fake.base_url(), fixed_token("nope"));
  auto refused = wrong.abort("k", "u");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "backend error: HTTP 401 Unauthorized: {\"error\":\"unauthorized\"}");
}

TEST(HttpBackend, SuccessReplyThatIsNotTheMessageIsAnHttpError) {
  FakeBackend fake;
  auto backend =
      HttpBackend::with_token_provider(new_client(), fake.base_url(), fixed_token("test-token"));
  fake.push_fault(Endpoint::kSign, Fault::status_of(200, ""));
  fake.push_fault(Endpoint::kPresign, Fault::status_of(201, "{\"url\":1}"));
  fake.push_fault(Endpoint::kComplete, Fault::status_of(200, "not json at all"));
  const std::uint32_t parts[] = {1};
  auto signed_parts = backend.sign_parts("k", "u", parts);
  ASSERT_FALSE(signed_parts.has_value());
  EXPECT_TRUE(signed_parts.error().is<UploadError::Http>());
  auto presigned = backend.presign_put("k");
  ASSERT_FALSE(presigned.has_value());
  EXPECT_TRUE(presigned.error().is<UploadError::Http>());
  // complete and abort never read a successful body.
  EXPECT_TRUE(backend.complete("k", "u", {}).has_value());
}

TEST(CheckUpload, A404OrNoSuchUploadMeansTheUploadIsGoneAndOthersAreAsCheckSays) {
  struct Case {
    long status;
    std::string body;
    bool gone;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {200, "{}", false, ""},
      {404, "", true, "upload no longer known to the backend: HTTP 404 Not Found: "},
      {400, R"({"error":"NoSuchUpload"})", true,
       R"(upload no longer known to the backend: HTTP 400 Bad Request: {"error":"NoSuchUpload"})"},
      {500, "down", false, "backend error: HTTP 500 Internal Server Error: down"},
      {403, "denied", false, "backend error: HTTP 403 Forbidden: denied"},
  };
  for (const auto& c : cases) {
    auto got = check_upload(Reply{c.status, c.body, false, std::nullopt});
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.status;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.status;
    EXPECT_EQ(got.error().is<UploadError::NoSuchUpload>(), c.gone) << c.status;
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

TEST(Check, StatusesAndBodies) {
  struct Case {
    long status;
    std::string body;
    bool truncated;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {200, "x", false, ""},
      {299, "x", false, ""},
      {300, "moved", false, "backend error: HTTP 300 Multiple Choices: moved"},
      {404, "", false, "backend error: HTTP 404 Not Found: "},
      {599, "odd", false, "backend error: HTTP 599 <unknown status code>: odd"},
      {400, "bad \xff byte", false, "backend error: HTTP 400 Bad Request: bad \xEF\xBF\xBD byte"},
      {503, "0123", true, "backend error: HTTP 503 Service Unavailable: 0123... (truncated)"},
  };
  for (const auto& c : cases) {
    auto got = check(Reply{c.status, c.body, c.truncated, std::nullopt});
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.status;
    } else {
      ASSERT_FALSE(got.has_value()) << c.status;
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

// Answers one connection with `reply` and closes it; for replies the fake cannot give.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      char buffer[4096];
      (void)::recv(conn, buffer, sizeof buffer, 0);
      (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A bare HTTP/1.1 object store for what the fake hides: it records each request's line (the
// target exactly as sent) and body, and answers 200 with an ETag on a kept-alive connection.
// With `drop_at` set, the first connection is closed unanswered once its request of that
// index (from 0) has arrived whole: a kept-alive connection that died under the next request.
class RawPutServer {
 public:
  struct Request {
    int connection = 0;
    std::string line;
    std::string body;
  };

  explicit RawPutServer(std::optional<int> drop_at = std::nullopt) : drop_at_(drop_at) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (int index = 0; wait_readable(fd_); ++index) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        serve(conn, index);
        ::close(conn);
      }
    });
  }
  ~RawPutServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool wait_readable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve(int conn, int index) {
    std::string buffer;
    char chunk[65536];
    const auto fill = [&] {
      if (!wait_readable(conn)) return false;
      const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    for (int number = 0;; ++number) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return;
      }
      const std::string head = buffer.substr(0, head_end);
      std::size_t length = 0;
      if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      while (buffer.size() < head_end + 4 + length) {
        if (!fill()) return;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(
            {index, head.substr(0, head.find("\r\n")), buffer.substr(head_end + 4, length)});
      }
      buffer.erase(0, head_end + 4 + length);
      if (index == 0 && drop_at_ == number) return;
      const std::string reply = "HTTP/1.1 200 OK\r\nETag: \"tag-" + std::to_string(index) + "-" +
                                std::to_string(number) + "\"\r\nContent-Length: 0\r\n\r\n";
      (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  std::optional<int> drop_at_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

TEST(HttpBackend, RefusalWhoseBodyCannotBeReadEndsWithTheColon) {
  OneShotServer server(
      "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\nConnection: close\r\n\r\nabc");
  auto backend = HttpBackend::with_token_provider(new_client(), server.url(), fixed_token("t"));
  auto got = backend.presign_put("k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "backend error: HTTP 502 Bad Gateway: ");
}

TEST(HttpClient, ErrorBodiesAreCapped) {
  FakeBackend fake;
  fake.push_fault(Endpoint::kPresign, Fault::status_of(500, std::string(100000, 'e')));
  auto backend =
      HttpBackend::with_token_provider(new_client(), fake.base_url(), fixed_token("test-token"));
  auto got = backend.presign_put("k");
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(got.error().to_string().size(), 4200u);
  EXPECT_TRUE(got.error().to_string().ends_with("... (truncated)"));
  // The drained connection still serves the next request.
  EXPECT_TRUE(backend.presign_put("k").has_value());
}

TEST(HttpClient, ClosedPortAndStalledPeerEndAsHttpErrors) {
  auto backend =
      HttpBackend::with_token_provider(new_client(), testing::closed_port_url(), fixed_token("t"));
  auto refused = backend.presign_put("k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<UploadError::Http>());

  FakeBackend fake;
  fake.push_fault(Endpoint::kPresign, Fault::hold());
  HttpOptions quick;
  quick.low_speed_time = std::chrono::seconds(1);
  auto stalled_backend = HttpBackend::with_token_provider(new_client(quick), fake.base_url(),
                                                          fixed_token("test-token"));
  auto stalled = stalled_backend.presign_put("k");
  fake.release_held();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().is<UploadError::Http>()) << stalled.error().to_string();
}

class PresignedPut : public ::testing::Test {
 protected:
  FakeBackend fake;
  std::shared_ptr<HttpClient> client = new_client();
  HttpBackend backend =
      HttpBackend::with_token_provider(client, fake.base_url(), fixed_token("test-token"));
  worker::HttpPartUploader uploader{client};

  std::expected<std::string, UploadError> put(const std::string& url, std::uint32_t part,
                                              const std::string& bytes) {
    worker::BytesBody body(std::as_bytes(std::span(bytes)));
    return uploader.put_part(url, part, body);
  }

  std::string part_url() {
    auto created = backend.create("obj", 1);
    if (!created) std::abort();
    return created->part_urls.at(0);
  }
};

TEST_F(PresignedPut, AcceptedPartGivesTheUnquotedMd5AndCarriesNoCredential) {
  const std::string bytes = "hello part";
  auto etag = put(part_url(), 1, bytes);
  ASSERT_TRUE(etag.has_value()) << etag.error().to_string();
  const auto quoted = testing::quoted_md5(bytes);
  EXPECT_EQ(*etag, quoted.substr(1, quoted.size() - 2));
  for (const auto& r : fake.requests()) {
    if (r.endpoint == Endpoint::kPartPut) {
      EXPECT_FALSE(r.authorization.has_value());
    }
  }
}

TEST_F(PresignedPut, RefusalsMapToTheirErrors) {
  struct Case {
    Fault fault;
    std::string error;
  };
  const Case cases[] = {
      {Fault::status_of(403),
       "S3 rejected a presigned PUT with HTTP 403 (stale/expired signature)"},
      {Fault::status_of(404, "<Error><Code>NoSuchUpload</Code></Error>"),
       "upload no longer known to the backend: part PUT answered HTTP status 404 Not Found"},
      {Fault::status_of(500, "<Error/>"), "http error: HTTP status 500 Internal Server Error"},
      {Fault::status_of(302), "http error: HTTP status 302 Found"},
      {Fault::missing_etag(), "S3 part upload returned no ETag (part 7)"},
      {Fault::bad_etag(), "S3 part upload returned no ETag (part 7)"},
  };
  for (const auto& c : cases) {
    const std::string url = part_url();
    fake.push_fault(Endpoint::kPartPut, c.fault);
    const std::string bytes = "x";
    auto got = put(url, 7, bytes);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

TEST_F(PresignedPut, BodyThatFailsMidwayEndsThePutWithItsOwnError) {
  struct ShrinkingBody final : worker::PartBody {
    std::uint64_t size() const override { return 1 << 20; }
    void rewind() override { sent = 0; }
    std::expected<std::size_t, UploadError> read(std::span<std::byte> out) override {
      if (sent >= 1000) return std::unexpected(UploadError(UploadError::Io{"early eof"}));
      const std::size_t n = std::min<std::size_t>(out.size(), 1000);
      std::fill_n(out.begin(), n, std::byte{'x'});
      sent += n;
      return n;
    }
    std::size_t sent = 0;
  } body;
  auto got = uploader.put_part(part_url(), 1, body);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "io error: early eof");
  // The aborted request left the client usable.
  EXPECT_TRUE(put(part_url(), 1, "next").has_value());
}

TEST_F(PresignedPut, StaleAddressIsRejected) {
  const std::string url = part_url();
  fake.expire_issued_urls();
  const std::string bytes = "x";
  auto got = put(url, 1, bytes);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<UploadError::PresignRejected>());
}

TEST_F(PresignedPut, TransportErrorsNeverShowTheAddress) {
  const std::string url = testing::closed_port_url() + "/s3/part/u/1?X-Sig=secretsig&X-Expires=1";
  const std::string bytes = "x";
  auto got = put(url, 1, bytes);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<UploadError::Http>());
  EXPECT_EQ(got.error().to_string().find("secretsig"), std::string::npos);
  auto bad = uploader.put_empty_object("file:///tmp/qv-upload-never?X-Sig=secretsig");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string().find("secretsig"), std::string::npos);
}

TEST(PresignedPutTransport, KeptAliveConnectionThatDiedIsRetriedWithTheWholeBody) {
  RawPutServer server(/*drop_at=*/1);
  auto client = new_client();
  worker::HttpPartUploader uploader{client};
  const std::string first = "first part";
  const std::string second = std::string(300000, 'b') + "end";
  worker::BytesBody first_body(std::as_bytes(std::span(first)));
  worker::BytesBody second_body(std::as_bytes(std::span(second)));

  auto one = uploader.put_part(server.url() + "/obj?partNumber=1", 1, first_body);
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  EXPECT_EQ(*one, "tag-0-0");
  // Sent on the kept-alive connection, which the server closes unanswered; the request goes
  // again on a fresh connection, its body from the first byte.
  auto two = uploader.put_part(server.url() + "/obj?partNumber=2", 2, second_body);
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  EXPECT_EQ(*two, "tag-1-0");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, 0);
  EXPECT_EQ(seen[1].connection, 0);
  EXPECT_EQ(seen[2].connection, 1);
  EXPECT_EQ(seen[2].line, "PUT /obj?partNumber=2 HTTP/1.1");
  EXPECT_EQ(seen[2].body, second);
}

TEST(PresignedPutTransport, AddressIsSentByteForByteWithItsDotSegments) {
  RawPutServer server;
  auto client = new_client();
  worker::HttpPartUploader uploader{client};
  const std::string targets[] = {
      "/bucket/sessions/../other/video.mp4?X-Sig=abc",
      "/bucket/sessions/./u/./s/events.jsonl?X-Sig=abc",
      "/bucket/sessions/u/../../x?partNumber=1&uploadId=..",
  };
  const std::string bytes = "x";
  for (const auto& target : targets) {
    worker::BytesBody body(std::as_bytes(std::span(bytes)));
    auto etag = uploader.put_part(server.url() + target, 1, body);
    ASSERT_TRUE(etag.has_value()) << etag.error().to_string();
  }
  ASSERT_TRUE(uploader.put_empty_object(server.url() + targets[0]).has_value());

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].line, "PUT " + targets[i] + " HTTP/1.1");
  }
  EXPECT_EQ(seen[3].line, "PUT " + targets[0] + " HTTP/1.1");
  EXPECT_EQ(seen[3].body, "");
}

TEST(EtagOf, QuotesAreStrippedAndEmptyTagsRefused) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> etag;
  };
  const Case cases[] = {
      {"\"abc\"", "abc"},
      {"abc", "abc"},
      {"\"\"a b\"\"", "a b"},
      {"a\t\"b\"", "a\t\"b"},
      {"\"\"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = client::etag_of(Reply{200, {}, false, c.header}, 4);
    if (c.etag) {
      ASSERT_TRUE(got.has_value()) << *c.header;
      EXPECT_EQ(*got, *c.etag);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), "S3 part upload returned no ETag (part 4)");
    }
  }
}

}  // namespace
}  // namespace qv_upload::http
