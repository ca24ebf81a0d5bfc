// The browser sign-in end to end: a fake issuer on 127.0.0.1, a browser stand-in that
// follows the authorisation redirect to the real loopback listener, and the token store
// on an in-memory secret store.
#include "quen_lo_app_lib/auth/login.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "fake_issuer.hpp"
#include "quen_lo_app_lib/auth/oauth.hpp"
#include "qv_auth/pkce.hpp"
#include "qv_platform/testing/fake_secret_store.hpp"
#include "qv_support/base64.hpp"

namespace quen_lo_app_lib::auth {
namespace {

using namespace std::chrono_literals;
using testing::BrowserStandIn;
using testing::FakeIssuer;
using testing::make_id_token;
using testing::ScriptedReply;

constexpr std::uint16_t kAnyPort[] = {0};

// A port that was free a moment ago (the kernel hands out ephemeral ports in turn, so
// another process taking it at once is unlikely).
std::uint16_t free_port() {
  auto probe = bind_loopback(kAnyPort);
  EXPECT_TRUE(probe.has_value());
  return probe->port();
}

std::string good_reply(
    std::string_view claims = R"({"sub":"user-1","email":"ann@example.test","name":"Ann"})") {
  return R"({"access_token":"AT-1","token_type":"Bearer","refresh_token":"RT-1","expires_in":3600,"id_token":")" +
         make_id_token(claims) + "\"}";
}

class LoginTest : public ::testing::Test {
 protected:
  LoginEnvironment env(std::shared_ptr<BrowserStandIn> browser,
                       std::vector<std::uint16_t> ports = {}) {
    LoginEnvironment e;
    e.issuer_setting = "  " + issuer_.base_url() + "//  ";
    // Port 0 lets the system pick a free port, so parallel test processes never collide.
    e.ports = ports.empty() ? std::vector<std::uint16_t>{0} : std::move(ports);
    e.callback_limit = 20s;
    e.url_handler = std::move(browser);
    e.token_store = &store_;
    return e;
  }

  FakeIssuer issuer_;
  std::shared_ptr<qv_platform::testing::FakeSecretStore> secrets_ =
      std::make_shared<qv_platform::testing::FakeSecretStore>();
  TokenStore store_{secrets_};
  std::shared_ptr<BrowserStandIn> browser_ = std::make_shared<BrowserStandIn>();
};

TEST_F(LoginTest, HappyPathEndToEnd) {
  issuer_.push_token_reply({200, good_reply()});
  const auto e = env(browser_);
  const auto before = unix_now_seconds();
  const auto result = login(e);
  const auto after = unix_now_seconds();
  ASSERT_TRUE(result.has_value()) << result.error();

  EXPECT_EQ(result->profile, (qv_schema::user::UserProfile{"user-1", "ann@example.test", "Ann"}));
  EXPECT_EQ(result->access_token, "AT-1");

  // The exact authorisation address, with a fresh 43-character state and challenge.
  const auto visit = browser_->wait();
  ASSERT_TRUE(visit.has_value());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      visit->authorization_url, m,
      std::regex(issuer_.base_url() +
                 "/api/auth/oauth2/authorize\\?response_type=code&client_id=quen-lo-desktop"
                 "&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([1-9][0-9]*)%2Fcallback"
                 "&scope=openid\\+profile\\+email\\+offline_access&state=([A-Za-z0-9_-]{43})"
                 "&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256")))
      << visit->authorization_url;
  const std::string redirect = "http%3A%2F%2F127.0.0.1%3A" + m[1].str() + "%2Fcallback";
  const std::string state = m[2];
  const std::string challenge = m[3];
  EXPECT_TRUE(visit->location.starts_with("http://127.0.0.1:" + m[1].str() + "/callback?"))
      << visit->location;
  EXPECT_TRUE(visit->location.ends_with("&state=" + state)) << visit->location;
  EXPECT_EQ(visit->issuer_status, 302) << visit->location;
  EXPECT_NE(visit->location.find("code=code-123+%2B%2F%3D&"), std::string::npos) << visit->location;
  EXPECT_EQ(visit->listener_status, 200);
  EXPECT_EQ(visit->listener_body, kSuccessPage);

  // The exact token request; its verifier belongs to the challenge sent before.
  const auto requests = issuer_.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/auth/oauth2/token");
  EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_FALSE(requests[0].has_authorization);
  ASSERT_TRUE(std::regex_match(
      requests[0].body, m,
      std::regex(
          "grant_type=authorization_code&code=code-123\\+%2B%2F%3D&redirect_uri=" + redirect +
          "&client_id=quen-lo-desktop&code_verifier=([A-Za-z0-9_-]{43})"
          "&resource=https%3A%2F%2Folvarn.com%2Fquen-lo")))
      << requests[0].body;
  EXPECT_EQ(qv_auth::Pkce::from_verifier(m[1]).challenge, challenge);

  // The stored token set.
  const auto stored = store_.load();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->access_token, "AT-1");
  EXPECT_EQ(stored->refresh_token, "RT-1");
  EXPECT_EQ(stored->expires_in, 3600u);
  EXPECT_GE(stored->obtained_at_unix, before);
  EXPECT_LE(stored->obtained_at_unix, after);
}

TEST_F(LoginTest, BusyPortsAreSkipped) {
  auto busy = bind_loopback(kAnyPort);
  ASSERT_TRUE(busy.has_value());
  const std::uint16_t free = free_port();
  issuer_.push_token_reply({200, good_reply()});
  ASSERT_TRUE(login(env(browser_, {busy->port(), free})).has_value());

  const std::string redirect =
      "redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(free) + "%2Fcallback";
  EXPECT_NE(browser_->wait()->authorization_url.find(redirect), std::string::npos);
  EXPECT_NE(issuer_.token_requests().at(0).body.find(redirect), std::string::npos);
}

TEST_F(LoginTest, AllPortsBusyFailsBeforeTheBrowserOpens) {
  auto a = bind_loopback(kAnyPort);
  auto b = bind_loopback(kAnyPort);
  ASSERT_TRUE(a && b);
  const auto result = login(env(browser_, {a->port(), b->port()}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "could not bind any loopback callback port ([" +
                                std::to_string(a->port()) + ", " + std::to_string(b->port()) +
                                "] all in use)");
  EXPECT_EQ(browser_->open_calls(), 0);
}

TEST_F(LoginTest, InsecureIssuerFailsBeforeTheBrowserOpens) {
  struct Case {
    std::string issuer;
    std::string error;
  };
  const Case cases[] = {
      {"http://issuer.example.test/",
       "token exchange: builder error for url (http://issuer.example.test/api/auth/oauth2/token): "
       "plain http is allowed only to a loopback host; use https"},
      {"http://10.1.2.3:8080",
       "token exchange: builder error for url (http://10.1.2.3:8080/api/auth/oauth2/token): plain "
       "http is allowed only to a loopback host; use https"},
      {"ftp://127.0.0.1",
       "token exchange: builder error for url (ftp://127.0.0.1/api/auth/oauth2/token): "
       "unsupported scheme ftp"},
  };
  for (const auto& c : cases) {
    auto browser = std::make_shared<BrowserStandIn>(BrowserStandIn::Mode::kIgnore);
    auto e = env(browser, {free_port()});
    e.issuer_setting = c.issuer;
    e.callback_limit = 200ms;
    const auto result = login(e);
    ASSERT_FALSE(result.has_value()) << c.issuer;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(browser->open_calls(), 0) << c.issuer;
    const std::uint16_t again[] = {e.ports[0]};
    EXPECT_TRUE(bind_loopback(again).has_value());
  }
  EXPECT_TRUE(issuer_.token_requests().empty());
}

TEST_F(LoginTest, DefaultPortRangeText) {
  // Only the text: the default range is never bound by tests.
  LoginEnvironment defaults;
  EXPECT_EQ(defaults.ports, (std::vector<std::uint16_t>{8765, 8766, 8767, 8768, 8769}));
  EXPECT_EQ(defaults.callback_limit, 300s);
}

TEST_F(LoginTest, TimesOutAndFreesThePort) {
  auto ignoring = std::make_shared<BrowserStandIn>(BrowserStandIn::Mode::kIgnore);
  auto e = env(ignoring, {free_port()});  // a known port, to bind it again afterwards
  e.callback_limit = 200ms;
  const auto result = login(e);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "sign-in timed out (no callback within 5 minutes)");
  const std::uint16_t again[] = {e.ports[0]};
  EXPECT_TRUE(bind_loopback(again).has_value());
  EXPECT_TRUE(issuer_.token_requests().empty());
}

TEST_F(LoginTest, BrowserThatCannotOpen) {
  auto failing = std::make_shared<BrowserStandIn>(BrowserStandIn::Mode::kFail);
  EXPECT_EQ(login(env(failing)).error(), "open browser: No such file or directory (os error 2)");
}

TEST_F(LoginTest, RedirectFailuresMakeNoTokenRequest) {
  struct Case {
    std::function<std::string(const std::string&)> query;
    const char* error;
  };
  const Case cases[] = {
      {[](const std::string&) { return "error=access_denied&error_description=User+denied"; },
       "token exchange failed: authorize error: access_denied User denied"},
      {[](const std::string& state) { return "code=c&state=" + state + "x"; },
       "sign-in state mismatch"},
      {[](const std::string& state) { return "state=" + state; },
       "invalid oauth configuration: callback missing code"},
  };
  for (const auto& c : cases) {
    issuer_.set_redirect_query(c.query);
    auto browser = std::make_shared<BrowserStandIn>();
    const auto result = login(env(browser));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(browser->wait()->listener_status, 200);  // the browser still sees the success page
  }
  EXPECT_TRUE(issuer_.token_requests().empty());
  EXPECT_EQ(secrets_->writes(), 0);
}

TEST_F(LoginTest, TokenEndpointFailures) {
  struct Case {
    ScriptedReply reply;
    std::string error;
  };
  const Case cases[] = {
      {{400, R"({"error":"invalid_grant","error_description":"bad code"})"},
       "token exchange failed: 400 Bad Request (invalid_grant)"},
      {{500, "<html>oops</html>", "text/html"},
       "token exchange failed: 500 Internal Server Error (unknown_error)"},
      {{400, R"({"error":5})"}, "token exchange failed: 400 Bad Request (unknown_error)"},
      {{400, R"({"error":{"code":"x"}})"},
       "token exchange failed: 400 Bad Request (unknown_error)"},
      {{302, "", "text/plain", "https://elsewhere.test/"},
       "token exchange failed: 302 Found (unknown_error)"},
      {{200, R"({"access_token":"A","expires_in":1.5})"},
       "token decode: error decoding response body: field `expires_in`: expected a non-negative "
       "integer"},
  };
  for (const auto& c : cases) {
    FakeIssuer issuer;
    issuer.push_token_reply(c.reply);
    auto e = env(std::make_shared<BrowserStandIn>());
    e.issuer_setting = issuer.base_url();
    const auto result = login(e);
    ASSERT_FALSE(result.has_value());
    if (c.error.starts_with("token decode:")) {
      EXPECT_TRUE(result.error().starts_with("token decode: error decoding response body"))
          << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
  }
  EXPECT_EQ(secrets_->writes(), 0);
}

TEST_F(LoginTest, UnreadableIdTokenKeepsTheStoredTokens) {
  const std::string padded_payload =
      "h." + qv_support::base64::encode_url(R"({"sub":"u"})") + "=.sig";  // padding is refused
  const std::string replies[] = {
      R"({"access_token":"AT-2","refresh_token":"RT-2","expires_in":60})",
      R"({"access_token":"AT-2","refresh_token":"RT-2","expires_in":60,"id_token":")" +
          padded_payload + "\"}",
      R"({"access_token":"AT-2","refresh_token":"RT-2","expires_in":60,"id_token":"h.bm90IGpzb24.s"})",
      R"({"access_token":"AT-2","refresh_token":"RT-2","expires_in":60,"id_token":")" +
          make_id_token(R"({"email":"a@b.c"})") + "\"}",
  };
  for (const auto& body : replies) {
    ASSERT_TRUE(store_.clear().has_value());
    FakeIssuer issuer;
    issuer.push_token_reply({200, body});
    auto e = env(std::make_shared<BrowserStandIn>());
    e.issuer_setting = issuer.base_url();
    const auto result = login(e);
    ASSERT_FALSE(result.has_value()) << body;
    EXPECT_EQ(result.error(), "sign-in succeeded but no id_token was returned");
    ASSERT_TRUE(store_.load().has_value());
    EXPECT_EQ(store_.load()->access_token, "AT-2");
  }
}

TEST_F(LoginTest, OptionalReplyFieldsAndClaims) {
  issuer_.push_token_reply({200, R"({"access_token":"AT-3","id_token":")" +
                                     make_id_token(R"({"sub":"u3"})", false) + "\"}"});
  const auto result = login(env(browser_));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->profile, (qv_schema::user::UserProfile{"u3", "", std::nullopt}));
  const auto stored = store_.load();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->refresh_token, std::nullopt);
  EXPECT_EQ(stored->expires_in, 0u);
  EXPECT_EQ(*secrets_->raw(kTokenService, kTokenAccount),
            R"({"access_token":"AT-3","expires_in":0,"obtained_at_unix":)" +
                std::to_string(stored->obtained_at_unix) + "}");
}

TEST_F(LoginTest, SecretStoreFailureIsReported) {
  issuer_.push_token_reply({200, good_reply()});
  secrets_->fail_next(
      {qv_platform::SecretStoreError::Kind::kNotAvailable, "The keyring is locked"});
  EXPECT_EQ(login(env(browser_)).error(),
            "store token: Couldn't access platform secure storage: The keyring is locked");
}

}  // namespace
}  // namespace quen_lo_app_lib::auth
