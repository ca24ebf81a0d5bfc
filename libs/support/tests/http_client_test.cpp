#include "qv_support/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "qv_support/loopback.hpp"

namespace qv_support::http {
namespace {

TEST(LoopbackTest, NamesOnlyThisMachine) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"::1", false},
      {"128.0.0.1", false},
      {"localhost.example", false},
      {"[::2]", false},
      {"127.0.0.1.nip.io", false},
      {"", false},
      {"0x7f000001", false},
      {"[::ffff:127.0.0.1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(AddressTest, HttpsAlwaysAndPlainHttpAsTheRuleSays) {
  using namespace std::string_view_literals;
  using Reason = AddressRefusal::Reason;
  struct Case {
    const char* url;
    PlainHttp rule;
    std::optional<Reason> refused;
  };
  const Case cases[] = {
      {"https://example.com/x", PlainHttp::kNever, std::nullopt},
      {"http://example.com/x", PlainHttp::kAnywhere, std::nullopt},
      {"http://example.com/x", PlainHttp::kLoopbackOnly, Reason::kPlainHttp},
      {"http://127.0.0.1:8/x", PlainHttp::kLoopbackOnly, std::nullopt},
      {"http://[::1]:8/x", PlainHttp::kLoopbackOnly, std::nullopt},
      {"http://127.0.0.1:8/x", PlainHttp::kNever, Reason::kPlainHttp},
      {"ftp://example.com/x", PlainHttp::kAnywhere, Reason::kScheme},
      // The scheme is judged before the host: a file address is refused for its scheme.
      {"file:///etc/passwd", PlainHttp::kAnywhere, Reason::kScheme},
      {"https://", PlainHttp::kAnywhere, Reason::kUnparsable},
      {"not an address", PlainHttp::kAnywhere, Reason::kUnparsable},
  };
  for (const Case& c : cases) {
    const auto checked = check_address(c.url, c.rule);
    EXPECT_EQ(address_allowed(c.url, c.rule), !c.refused) << c.url;
    if (c.refused) {
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error().reason, *c.refused) << c.url;
      EXPECT_EQ(checked.error().detail.empty(), *c.refused != Reason::kUnparsable) << c.url;
    } else {
      ASSERT_TRUE(checked) << c.url;
      EXPECT_TRUE(checked->host && !checked->host->empty()) << c.url;
    }
  }
  // A refusal keeps what did parse, for users whose texts depend on it.
  const auto file = check_address("file:///etc/passwd", PlainHttp::kAnywhere);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().parts.scheme, "file");
  EXPECT_EQ(file.error().parts.host, std::nullopt);
  // Read up to the first NUL, as libcurl reads it.
  EXPECT_TRUE(address_allowed("https://a/\0ftp://b"sv, PlainHttp::kNever));
}

TEST(StatusTest, OnlyTwoHundredsAreSuccess) {
  for (const long status : {200L, 204L, 299L}) EXPECT_TRUE(is_success(status)) << status;
  for (const long status : {0L, 199L, 300L, 304L, 404L}) EXPECT_FALSE(is_success(status)) << status;
}

TEST(InitErrorTest, LibcurlTextOnlyWhenGlobalInitialisationFailed) {
  EXPECT_EQ((InitError{true, "no memory"}).text("start: ", "no handle"), "start: no memory");
  EXPECT_EQ((InitError{false, {}}).text("start: ", "no handle"), "no handle");
}

TEST(RedactTest, MasksEveryOccurrence) {
  EXPECT_EQ(redact("a?sig=1 b?sig=1", "?sig=1"), "a<redacted> b<redacted>");
  EXPECT_EQ(redact("nothing", ""), "nothing");
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1000, 'x'), "text/plain");
    });
    server_.Get("/big-error", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(std::string(1000, 'e'), "text/plain");
    });
    server_.Put(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      put_path_ = req.target;
      put_body_ = req.body;
      res.status = 200;
    });
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // One request per connection, so stopping never waits out an idle kept-alive one.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override { stop_server(); }
  void stop_server() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  Outcome get(std::string_view path, Request r = {}) {
    const std::string address = url(path);
    r.url = address;
    r.plain_http = PlainHttp::kLoopbackOnly;
    r.on_body = [this](std::string_view chunk) {
      body_ += chunk;
      return true;
    };
    auto done = client_.perform(r);
    EXPECT_TRUE(done.has_value());
    return done.value_or(Outcome{});
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::string put_path_, put_body_, body_;
  Client client_ = Client::create().value();
};

TEST_F(ClientTest, ARedirectIsTheAnswerUnlessFollowingWasAsked) {
  for (const Redirects redirects : {Redirects::kNever, Redirects::kHttpsOnly}) {
    Request r;
    r.redirects = redirects;  // plain http is never redirected either way
    const Outcome o = get("/moved", r);
    EXPECT_TRUE(o.completed);
    EXPECT_EQ(o.status, 302);
  }
  EXPECT_EQ(requests_, 2);
}

TEST_F(ClientTest, CapsSuccessfulBodiesOnly) {
  Request r;
  r.max_reply_bytes = 999;
  Outcome o = get("/big", r);
  EXPECT_FALSE(o.completed);
  EXPECT_TRUE(o.too_large);
  EXPECT_EQ(body_, "");  // the chunk that would pass the cap is not handed on

  body_.clear();
  o = get("/big-error", r);
  EXPECT_TRUE(o.completed);
  EXPECT_EQ(o.status, 500);
  EXPECT_EQ(body_.size(), 1000u);

  body_.clear();
  r.max_reply_bytes = 1000;
  o = get("/big", r);
  EXPECT_TRUE(o.completed);
  EXPECT_EQ(body_.size(), 1000u);
}

TEST_F(ClientTest, RefusesAnAddressAgainstItsRuleBeforeSendingAnything) {
  const std::string address = url("/big");
  Request r;
  r.url = address;
  r.plain_http = PlainHttp::kNever;
  EXPECT_EQ(client_.perform(r), std::unexpected(SetupError::kAddressRefused));
  EXPECT_EQ(requests_, 0);
}

TEST_F(ClientTest, PutsAStreamedBodyToThePathAsGiven) {
  const std::string payload = "0123456789";
  std::size_t at = 0;
  const std::function<std::optional<std::size_t>(std::span<std::byte>)> source =
      [&](std::span<std::byte> out) -> std::optional<std::size_t> {
    const std::size_t n = std::min(out.size(), payload.size() - at);
    std::memcpy(out.data(), payload.data() + at, n);
    at += n;
    return n;
  };
  const std::function<bool()> rewind = [&] {
    at = 0;
    return true;
  };
  const std::string address = url("/a/../b?X-Sig=1");
  Request r;
  r.method = Request::Method::kPut;
  r.url = address;
  r.plain_http = PlainHttp::kLoopbackOnly;
  r.path_as_is = true;
  r.headers = {"Expect:"};
  r.put_length = payload.size();
  r.put_source = &source;
  r.put_rewind = &rewind;
  auto o = client_.perform(r);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->completed);
  EXPECT_EQ(o->status, 200);
  EXPECT_EQ(put_path_, "/a/../b?X-Sig=1");
  EXPECT_EQ(put_body_, payload);
}

TEST_F(ClientTest, AFailureNeverShowsTheAddressQuery) {
  stop_server();  // nothing listens on the port any more
  const std::string address = url("/x?X-Sig=secret");
  Request r;
  r.url = address;
  r.plain_http = PlainHttp::kLoopbackOnly;
  auto o = client_.perform(r);
  ASSERT_TRUE(o.has_value());
  EXPECT_FALSE(o->completed);
  EXPECT_EQ(o->status, 0);
  EXPECT_FALSE(o->detail.empty());
  EXPECT_EQ(o->detail.find("secret"), std::string::npos) << o->detail;
}

}  // namespace
}  // namespace qv_support::http
