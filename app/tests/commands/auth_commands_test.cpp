// The sign-in commands: `login` end to end against the fake issuer with a browser stand-in and
// the token store on an in-memory secret store; `logout` and `auth_status` around it.
#include <gtest/gtest.h>

#include "../auth/fake_issuer.hpp"
#include "quen_lo_app_lib/auth/refresh.hpp"
#include "qv_support/testing/log_capture.hpp"
#include "test_app.hpp"

namespace quen_lo_app_lib::commands::testing {
namespace {

using namespace std::chrono_literals;
using auth::testing::BrowserStandIn;
using auth::testing::FakeIssuer;
using auth::testing::make_id_token;
using qv_platform::SecretStoreError;
using qv_platform::testing::FakeSecretStore;

constexpr const char* kAnnJson = R"({"id":"user-1","email":"ann@example.test","name":"Ann"})";

std::string token_reply(std::string_view access, std::string_view refresh,
                        std::optional<std::string_view> claims) {
  std::string body = fmt::format(R"({{"access_token":"{}","token_type":"Bearer",)"
                                 R"("refresh_token":"{}","expires_in":3600)",
                                 access, refresh);
  if (claims) body += R"(,"id_token":")" + make_id_token(*claims) + "\"";
  return body + "}";
}

std::string ann_reply() {
  return token_reply("AT-1", "RT-1", R"({"sub":"user-1","email":"ann@example.test","name":"Ann"})");
}

class AuthCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    manage_state();
    auto services = std::make_shared<Services>();
    services->desktop = desktop_;
    services->url_handler = browser_;
    services->token_store = token_store_.get();
    services->login_environment = [this] {
      auth::LoginEnvironment env;
      env.issuer_setting = issuer_.base_url();
      env.ports = {0};  // a free port of the system's choosing
      env.callback_limit = 20s;
      return env;
    };
    app_.manage(services);
  }

  std::optional<std::string> cell() { return **state_->access_token_cell->lock(); }
  std::optional<qv_schema::user::UserProfile> stored_profile() {
    return open_store().user_profile().value();
  }
  std::optional<std::string> secret() {
    return secrets_->raw(auth::kTokenService, auth::kTokenAccount);
  }
  void seed(std::string user, std::string token) {
    **state_->auth_cache.lock() = SignedIn{{user, user + "@example.test", std::nullopt}};
    ASSERT_TRUE(set_access_token(*state_->access_token_cell, std::move(token)));
  }

  FakeIssuer issuer_;
  std::shared_ptr<BrowserStandIn> browser_ = std::make_shared<BrowserStandIn>();
};

TEST_F(AuthCommandsTest, LoginThenLogoutEndToEnd) {
  qv_support::testing::LogCapture log;
  issuer_.push_token_reply({200, ann_reply()});
  EXPECT_EQ(invoke(app_, "auth_status").json, "null");

  const Answer signed_in = invoke(app_, "login");
  ASSERT_TRUE(signed_in.ok) << signed_in.json;
  EXPECT_EQ(signed_in.json, kAnnJson);
  EXPECT_EQ(signed_in.answered_on, app_.task_threads().at(0));
  ASSERT_TRUE(browser_->wait().has_value());
  EXPECT_EQ(browser_->open_calls(), 1);

  EXPECT_EQ(invoke(app_, "auth_status").json, kAnnJson);
  EXPECT_EQ(stored_profile(), (qv_schema::user::UserProfile{"user-1", "ann@example.test", "Ann"}));
  EXPECT_EQ(cell(), "AT-1");
  ASSERT_TRUE(secret().has_value());
  EXPECT_NE(secret()->find(R"("refresh_token":"RT-1")"), std::string::npos);
  EXPECT_EQ(app_.main_window()->requests(), (std::vector<std::string>{"unminimize", "set_focus"}));
  EXPECT_EQ(log.lines_with("signed in to Olvarn"),
            std::vector<std::string>{"info quen_lo_app_lib: signed in to Olvarn user=user-1"});

  EXPECT_EQ(invoke(app_, "logout").json, "null");
  EXPECT_EQ(secrets_->item_count(), 0u);
  EXPECT_EQ(cell(), std::nullopt);
  EXPECT_EQ(invoke(app_, "auth_status").json, "null");
  // The profile row stays for later submits.
  EXPECT_EQ(stored_profile()->id, "user-1");

  const std::string logged = log.text();
  for (const char* secret_text : {"AT-1", "RT-1", FakeIssuer::kCode}) {
    EXPECT_EQ(logged.find(secret_text), std::string::npos) << secret_text;
  }
}

TEST_F(AuthCommandsTest, AProfileWithoutANameHasOnlyIdAndEmail) {
  issuer_.push_token_reply(
      {200, token_reply("AT", "RT", R"({"sub":"u2","email":"b@example.test"})")});
  EXPECT_EQ(invoke(app_, "login").json, R"({"id":"u2","email":"b@example.test"})");
  EXPECT_EQ(invoke(app_, "auth_status").json, R"({"id":"u2","email":"b@example.test"})");
}

TEST_F(AuthCommandsTest, AFailedLoginLeavesCacheAndCellAsTheyWere) {
  seed("old-user", "old-token");
  const std::string before = invoke(app_, "auth_status").json;

  issuer_.push_token_reply({200, token_reply("AT-2", "RT-2", std::nullopt)});
  issuer_.push_token_reply({200, ann_reply()});  // for the later sign-ins

  // The flow fails after storing the new tokens: they stay in the secret store.
  EXPECT_EQ(invoke(app_, "login").error(), "sign-in succeeded but no id_token was returned");
  browser_->wait();
  EXPECT_NE(secret()->find("AT-2"), std::string::npos);

  // Saving the profile fails: the store's text, or the recorder's lock.
  exec_sql(db_path_,
           "CREATE TRIGGER refuse BEFORE INSERT ON user_profile BEGIN SELECT RAISE(ABORT, "
           "'refused'); END");
  EXPECT_EQ(invoke(app_, "login").error(), "sqlite error: refused");
  browser_->wait();
  poison(state_->recorder);
  EXPECT_EQ(invoke(app_, "login").error(), "recorder lock poisoned");
  browser_->wait();

  EXPECT_EQ(invoke(app_, "auth_status").json, before);
  EXPECT_EQ(cell(), "old-token");
  EXPECT_EQ(stored_profile(), std::nullopt);
  EXPECT_TRUE(app_.main_window()->requests().empty());
}

TEST_F(AuthCommandsTest, LogoutFailuresChangeNothing) {
  struct Case {
    SecretStoreError error;
    const char* text;
  };
  const Case cases[] = {
      {{SecretStoreError::Kind::kFailure, "the keyring said no"},
       "clear token: Platform secure storage failure: the keyring said no"},
      {{SecretStoreError::Kind::kInvalidAddress, "bad address"},
       "keychain: Invalid secure storage address: bad address"},
  };
  seed("u", "tok");
  for (const auto& c : cases) {
    secrets_->fail_next(c.error, 1, FakeSecretStore::Op::kRemove);
    EXPECT_EQ(invoke(app_, "logout").error(), c.text);
    EXPECT_EQ(cell(), "tok");
    EXPECT_NE(invoke(app_, "auth_status").json, "null");
  }
  // Nothing stored is no failure.
  EXPECT_EQ(invoke(app_, "logout").json, "null");
  EXPECT_EQ(cell(), std::nullopt);
  EXPECT_EQ(invoke(app_, "auth_status").json, "null");
}

TEST_F(AuthCommandsTest, PoisonedLocks) {
  seed("u", "tok");
  poison(state_->auth_cache);
  EXPECT_EQ(invoke(app_, "auth_status").error(), "auth cache poisoned");
  // Sign-out still succeeds and empties what it can.
  EXPECT_EQ(invoke(app_, "logout").json, "null");
  EXPECT_EQ(cell(), std::nullopt);
}

TEST_F(AuthCommandsTest, ARefreshInFlightCannotBringTokensBackAfterLogout) {
  issuer_.push_token_reply({200, ann_reply()});
  issuer_.push_token_reply({200, token_reply("AT-NEW", "RT-NEW", std::nullopt)});
  ASSERT_TRUE(invoke(app_, "login").ok);

  // The user signs out while the refresh's request is at the issuer.
  issuer_.on_token_request([this] { EXPECT_EQ(invoke(app_, "logout").json, "null"); });
  auth::RefreshEnvironment env;
  env.token_store = token_store_.get();
  const auto refreshed =
      auth::refresh(issuer_.base_url(), "RT-1", env, state_->access_token_cell.get());
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error(), "refresh superseded (signed out or re-authenticated)");
  EXPECT_EQ(cell(), std::nullopt);
  EXPECT_EQ(secrets_->item_count(), 0u);
  EXPECT_EQ(invoke(app_, "auth_status").json, "null");
}

}  // namespace
}  // namespace quen_lo_app_lib::commands::testing
