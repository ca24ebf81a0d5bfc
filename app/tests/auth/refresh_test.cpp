#include "quen_lo_app_lib/auth/refresh.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_issuer.hpp"
#include "quen_lo_app_lib/auth/listener.hpp"
#include "qv_platform/testing/fake_secret_store.hpp"
#include "qv_support/testing/log_capture.hpp"

namespace quen_lo_app_lib::auth {
namespace {

using namespace std::chrono_literals;
using qv_auth::TokenSet;
using testing::FakeIssuer;

constexpr std::uint64_t kNow = 1'700'000'000;

TEST(RefreshDue, Boundaries) {
  struct Case {
    TokenSet set;
    std::uint64_t now;
    bool due;
  };
  const Case cases[] = {
      {{"a", "r", 3600, kNow - 3300}, kNow, true},   // deadline exactly now + 300
      {{"a", "r", 3600, kNow - 3299}, kNow, false},  // deadline now + 301
      {{"a", "r", 3600, 0}, kNow, true},             // long expired
      {{"a", "r", 0, 0}, kNow, false},               // no lifetime: never
      {{"a", "r", UINT64_MAX, kNow}, kNow, false},   // the sum saturates instead of wrapping
      {{"a", "r", 100, UINT64_MAX - 10}, kNow, false},
      {{"a", "r", 400, 0}, 0, false},  // clock before the epoch reads as 0
      {{"a", "r", 300, 0}, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refresh_due(c.set, c.now), c.due)
        << c.set.expires_in << " " << c.set.obtained_at_unix;
  }
}

class RefreshTest : public ::testing::Test {
 protected:
  RefreshEnvironment env() {
    RefreshEnvironment e;
    e.token_store = &store_;
    e.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    return e;
  }
  void store(const TokenSet& set) { ASSERT_TRUE(store_.store(set).has_value()); }
  std::string issuer() const { return issuer_.base_url() + "///"; }

  FakeIssuer issuer_;
  std::shared_ptr<qv_platform::testing::FakeSecretStore> secrets_ =
      std::make_shared<qv_platform::testing::FakeSecretStore>();
  TokenStore store_{secrets_};
  std::shared_ptr<AccessTokenCell> cell_ = make_access_token_cell("SEEDED");
  TokenProvider provider_ = make_token_provider(cell_);
  qv_support::testing::LogCapture log_;
};

const TokenSet kDue{"OLD-AT", "OLD-RT", 3600, kNow - 3500};
// The issuer's answer to a refresh of kDue that hands out both new tokens.
const testing::ScriptedReply kNewTokens{
    200, R"({"access_token":"NEW-AT","refresh_token":"NEW-RT","expires_in":3600})"};

TEST_F(RefreshTest, DueSetIsRefreshedStoredAndPublished) {
  store(kDue);
  issuer_.push_token_reply(
      {200,
       R"({"access_token":"NEW-AT","refresh_token":"NEW-RT","expires_in":7200,"id_token":"x.y"})"});
  maybe_refresh(issuer(), *cell_, env());

  const auto requests = issuer_.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/api/auth/oauth2/token");  // trailing slashes of the issuer dropped
  EXPECT_EQ(requests[0].body,
            "grant_type=refresh_token&refresh_token=OLD-RT&client_id=quen-lo-desktop"
            "&resource=https%3A%2F%2Folvarn.com%2Fquen-lo");
  EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_FALSE(requests[0].has_authorization);
  EXPECT_EQ(store_.load(), (TokenSet{"NEW-AT", "NEW-RT", 7200, kNow}));
  EXPECT_EQ(provider_(), "NEW-AT");
  EXPECT_EQ(log_.text(), "info quen_lo_app_lib::auth: refreshed access token\n");
}

TEST_F(RefreshTest, ReplyWithoutRefreshTokenOrLifetime) {
  store(kDue);
  issuer_.push_token_reply({200, R"({"access_token":"NEW-AT"})"});
  maybe_refresh(issuer(), *cell_, env());
  EXPECT_EQ(store_.load(), (TokenSet{"NEW-AT", "OLD-RT", 0, kNow}));
  // With no lifetime the set is not refreshed again.
  maybe_refresh(issuer(), *cell_, env());
  EXPECT_EQ(issuer_.token_requests().size(), 1u);
}

TEST_F(RefreshTest, NothingToDo) {
  // No stored set, a set not yet due, a set without lifetime: no request, no log, cell as seeded.
  maybe_refresh(issuer(), *cell_, env());
  store(TokenSet{"A", "R", 3600, kNow - 3299});
  maybe_refresh(issuer(), *cell_, env());
  store(TokenSet{"A", "R", 0, 0});
  maybe_refresh(issuer(), *cell_, env());
  EXPECT_TRUE(issuer_.token_requests().empty());
  EXPECT_EQ(provider_(), "SEEDED");
  EXPECT_EQ(log_.text(), "");
}

TEST_F(RefreshTest, DueWithoutRefreshTokenWarnsEachCheck) {
  store(TokenSet{"A", std::nullopt, 60, 0});
  maybe_refresh(issuer(), *cell_, env());
  maybe_refresh(issuer(), *cell_, env());
  const std::string warn =
      "warning quen_lo_app_lib::auth: access token near expiry but no refresh token stored; cannot "
      "refresh\n";
  EXPECT_EQ(log_.text(), warn + warn);
  EXPECT_TRUE(issuer_.token_requests().empty());
  EXPECT_EQ(provider_(), "SEEDED");
}

TEST_F(RefreshTest, ErrorRepliesAreLoggedAndKeepTheCell) {
  struct Case {
    testing::ScriptedReply reply;
    std::string error;
  };
  const Case cases[] = {
      {{400, R"({"error":"invalid_grant"})"},
       "token refresh failed: 400 Bad Request (invalid_grant)"},
      {{500, "<html></html>", "text/html"},
       "token refresh failed: 500 Internal Server Error (unknown_error)"},
      {{307, "", "text/plain", "https://x.test/"},
       "token refresh failed: 307 Temporary Redirect (unknown_error)"},
  };
  for (const auto& c : cases) {
    FakeIssuer issuer;
    issuer.push_token_reply(c.reply);
    store(kDue);
    const auto result = refresh(issuer.base_url(), "OLD-RT", env(), cell_.get());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  FakeIssuer issuer;
  issuer.push_token_reply({400, R"({"error":"invalid_grant"})"});
  maybe_refresh(issuer.base_url(), *cell_, env());
  EXPECT_EQ(
      log_.text(),
      "warning quen_lo_app_lib::auth: token refresh failed error=token refresh failed: 400 Bad "
      "Request (invalid_grant)\n");
  EXPECT_EQ(provider_(), "SEEDED");  // the set is still stored, so the cell stays
  EXPECT_EQ(store_.load(), kDue);
}

TEST_F(RefreshTest, UndecodableReplyAndUnreachableIssuer) {
  store(kDue);
  issuer_.push_token_reply({200, R"({"access_token":"NEW","expires_in":-5})"});
  EXPECT_TRUE(refresh(issuer(), "OLD-RT", env(), cell_.get())
                  .error()
                  .starts_with("token decode: error decoding response body"));

  auto closed = bind_loopback(std::array<std::uint16_t, 1>{0});
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed->port());
  closed = std::unexpected(std::string());
  EXPECT_TRUE(refresh(dead, "OLD-RT", env(), cell_.get())
                  .error()
                  .starts_with("token refresh: error sending request for url (" + dead +
                               "/api/auth/oauth2/token)"));
  EXPECT_EQ(store_.load(), kDue);
  EXPECT_EQ(provider_(), "SEEDED");
}

TEST_F(RefreshTest, SignOutDuringTheRequestEmptiesTheCell) {
  store(kDue);
  issuer_.push_token_reply(kNewTokens);
  issuer_.on_token_request([this] {
    // What the shell's sign-out does: delete the item, then empty the cell.
    ASSERT_TRUE(store_.clear().has_value());
    set_access_token(*cell_, std::nullopt);
  });
  maybe_refresh(issuer(), *cell_, env());
  EXPECT_EQ(store_.load(), std::nullopt);
  EXPECT_EQ(provider_(), std::nullopt);
  EXPECT_EQ(log_.text(),
            "warning quen_lo_app_lib::auth: token refresh failed error=refresh superseded (signed "
            "out or re-authenticated)\n");
}

TEST_F(RefreshTest, NewSignInDuringTheRequestWins) {
  store(kDue);
  const TokenSet signed_in{"LOGIN-AT", "LOGIN-RT", 3600, kNow};
  issuer_.push_token_reply(kNewTokens);
  issuer_.on_token_request([&] {
    ASSERT_TRUE(store_.store(signed_in).has_value());
    set_access_token(*cell_, "LOGIN-AT");
  });
  maybe_refresh(issuer(), *cell_, env());
  EXPECT_EQ(store_.load(), signed_in);
  EXPECT_EQ(provider_(), "LOGIN-AT");
}

TEST_F(RefreshTest, StoreFailureNeverReachesTheCell) {
  store(kDue);
  issuer_.push_token_reply(kNewTokens);
  secrets_->fail_next({qv_platform::SecretStoreError::Kind::kNotAvailable, "locked"}, 1,
                      qv_platform::testing::FakeSecretStore::Op::kWrite);
  maybe_refresh(issuer(), *cell_, env());
  EXPECT_EQ(provider_(), "SEEDED");
  EXPECT_EQ(
      log_.text(),
      "warning quen_lo_app_lib::auth: token refresh failed error=store token: Couldn't access "
      "platform secure storage: locked\n");
}

TEST_F(RefreshTest, NoTokenIsEverLogged) {
  store(kDue);
  issuer_.push_token_reply(
      {400, R"({"error":"invalid_grant","error_description":"OLD-RT is revoked"})"});
  maybe_refresh(issuer(), *cell_, env());
  issuer_.push_token_reply(kNewTokens);
  maybe_refresh(issuer(), *cell_, env());
  const std::string logged = log_.text();
  for (const char* secret : {"OLD-AT", "OLD-RT", "NEW-AT", "NEW-RT"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in " << logged;
  }
}

// The thread: first check at once, one per period, ends on shutdown true or a dropped sender.
TEST_F(RefreshTest, ThreadChecksAtOnceAndStopsOnShutdown) {
  store(kDue);
  issuer_.push_token_reply(
      {200, R"({"access_token":"NEW-AT","refresh_token":"NEW-RT","expires_in":0})"});
  auto [sender, receiver] = qv_support::make_watch(false);
  auto e = env();
  e.period = 1h;
  auto thread = spawn_refresh(issuer(), cell_, receiver, e);
  ASSERT_TRUE(thread.has_value()) << thread.error();

  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (provider_() != "NEW-AT" && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(provider_(), "NEW-AT");

  bool named = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == "qv-token-refres";
  }
  EXPECT_TRUE(named);

  sender.send(false);  // not a stop
  std::this_thread::sleep_for(20ms);
  sender.send(true);
  thread->join();
  EXPECT_EQ(issuer_.token_requests().size(), 1u);
}

TEST_F(RefreshTest, ThreadKeepsTicksAcrossAFalseShutdownAndEndsWithoutSender) {
  store(TokenSet{"A", std::nullopt, 60, 0});  // due without refresh token: one WARN per check
  const auto checks = [&] { return log_.lines_with("near expiry").size(); };
  auto [sender, receiver] = qv_support::make_watch(false);
  auto e = env();
  e.period = 30ms;
  auto thread = spawn_refresh(issuer(), cell_, receiver, e);
  ASSERT_TRUE(thread.has_value()) << thread.error();
  // Keep sending "not a stop" until further ticks have run; the generous limit only matters
  // on a machine so loaded that the thread barely gets scheduled.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (checks() < 3 && std::chrono::steady_clock::now() < give_up) {
    sender.send(false);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(checks(), 3u) << log_.text();

  {
    auto gone = std::move(sender);  // dropping the sender ends the thread
  }
  thread->join();
}

}  // namespace
}  // namespace quen_lo_app_lib::auth
