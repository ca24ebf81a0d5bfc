#include "quen_lo_app_lib/auth/token_store.hpp"

#include <gtest/gtest.h>

#include "qv_platform/testing/fake_secret_store.hpp"

namespace quen_lo_app_lib::auth {
namespace {

using qv_auth::TokenSet;
using Kind = qv_platform::SecretStoreError::Kind;

class TokenStoreTest : public ::testing::Test {
 protected:
  std::optional<std::string> raw() const { return secrets_->raw(kTokenService, kTokenAccount); }
  void put_raw(std::string data) {
    secrets_->put_raw(kTokenService, kTokenAccount, std::move(data));
  }

  std::shared_ptr<qv_platform::testing::FakeSecretStore> secrets_ =
      std::make_shared<qv_platform::testing::FakeSecretStore>();
  TokenStore store_{secrets_};
};

TEST_F(TokenStoreTest, EmptyStore) {
  EXPECT_EQ(store_.load(), std::nullopt);
  EXPECT_TRUE(store_.clear().has_value());
  EXPECT_TRUE(store_.clear().has_value());  // signing out twice succeeds twice
}

TEST_F(TokenStoreTest, StoresTheJsonFormAndReadsItBack) {
  const TokenSet without_refresh{"at1", std::nullopt, 3600, 1700000000};
  ASSERT_TRUE(store_.store(without_refresh).has_value());
  EXPECT_EQ(raw(), R"({"access_token":"at1","expires_in":3600,"obtained_at_unix":1700000000})");
  EXPECT_EQ(store_.load(), without_refresh);

  const TokenSet with_refresh{"at2", "rt2", 0, 0};
  ASSERT_TRUE(store_.store(with_refresh).has_value());
  EXPECT_EQ(secrets_->item_count(), 1u);
  EXPECT_EQ(store_.load(), with_refresh);

  ASSERT_TRUE(store_.clear().has_value());
  EXPECT_EQ(secrets_->item_count(), 0u);
  EXPECT_EQ(store_.load(), std::nullopt);
}

TEST_F(TokenStoreTest, UnreadableItemsLoadAsNone) {
  for (const char* data : {R"({"access_token":"a"})", R"({"access_token":"a","expires_in":5} x)",
                           "\xFF\xFE", R"({"access_token":"a","expires_in":-1})"}) {
    put_raw(data);
    EXPECT_EQ(store_.load(), std::nullopt) << data;
  }
  put_raw(R"({"access_token":"a","expires_in":5})");
  EXPECT_EQ(store_.load(), (TokenSet{"a", std::nullopt, 5, 0}));
  secrets_->fail_next({Kind::kNotAvailable, "locked"});
  EXPECT_EQ(store_.load(), std::nullopt);
}

TEST_F(TokenStoreTest, ErrorTexts) {
  secrets_->fail_next({Kind::kNotAvailable, "The keyring is locked"});
  EXPECT_EQ(store_.store(TokenSet{"a", {}, 0, 0}).error(),
            "store token: Couldn't access platform secure storage: The keyring is locked");
  secrets_->fail_next({Kind::kFailure, "boom"});
  EXPECT_EQ(store_.clear().error(), "clear token: Platform secure storage failure: boom");
  secrets_->fail_next({Kind::kInvalidAddress, "empty"}, 2);
  EXPECT_EQ(store_.store(TokenSet{"a", {}, 0, 0}).error(),
            "keychain: Invalid secure storage address: empty");
  EXPECT_EQ(store_.clear().error(), "keychain: Invalid secure storage address: empty");
}

TEST_F(TokenStoreTest, StoreIfCurrentOnlyReplacesTheSetItWasGiven) {
  auto cell = make_access_token_cell("old");
  const TokenSet next{"new-at", "new-rt", 60, 5};

  // Gone, without refresh token, or with another refresh token: superseded, nothing written.
  EXPECT_EQ(store_.store_if_current("rt", next, cell.get()), TokenStore::Replaced::kSuperseded);
  ASSERT_TRUE(store_.store(TokenSet{"at", std::nullopt, 60, 0}).has_value());
  EXPECT_EQ(store_.store_if_current("rt", next, cell.get()), TokenStore::Replaced::kSuperseded);
  ASSERT_TRUE(store_.store(TokenSet{"at", "rt-other", 60, 0}).has_value());
  EXPECT_EQ(store_.store_if_current("rt", next, cell.get()), TokenStore::Replaced::kSuperseded);
  EXPECT_EQ(store_.load()->refresh_token, "rt-other");
  EXPECT_EQ(make_token_provider(cell)(), "old");

  ASSERT_TRUE(store_.store(TokenSet{"at", "rt", 60, 0}).has_value());
  EXPECT_EQ(store_.store_if_current("rt", next, cell.get()), TokenStore::Replaced::kStored);
  EXPECT_EQ(store_.load(), next);
  EXPECT_EQ(make_token_provider(cell)(), "new-at");

  // A failed write is reported with the store's text and leaves the cell alone.
  ASSERT_TRUE(store_.store(TokenSet{"at", "rt", 60, 0}).has_value());
  set_access_token(*cell, "old");
  secrets_->fail_next({Kind::kFailure, "disk full"}, 1,
                      qv_platform::testing::FakeSecretStore::Op::kWrite);
  const auto failed = store_.store_if_current("rt", next, cell.get());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "store token: Platform secure storage failure: disk full");
  EXPECT_EQ(make_token_provider(cell)(), "old");
}

TEST_F(TokenStoreTest, EmptyCellIfSignedOut) {
  auto cell = make_access_token_cell("tok");
  ASSERT_TRUE(store_.store(TokenSet{"tok", "rt", 60, 0}).has_value());
  store_.empty_cell_if_signed_out(*cell);
  EXPECT_EQ(make_token_provider(cell)(), "tok");
  ASSERT_TRUE(store_.clear().has_value());
  store_.empty_cell_if_signed_out(*cell);
  EXPECT_EQ(make_token_provider(cell)(), std::nullopt);
}

TEST(TokenCell, ProviderSeesLatestValueAndNoneWhenPoisoned) {
  auto cell = make_access_token_cell();
  const TokenProvider provider = make_token_provider(cell);
  EXPECT_EQ(provider(), std::nullopt);
  EXPECT_TRUE(set_access_token(*cell, ""));
  EXPECT_EQ(provider(), "");  // an empty text is still a token
  EXPECT_TRUE(set_access_token(*cell, "t2"));
  EXPECT_EQ(provider(), "t2");
  try {
    auto guard = cell->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(provider(), std::nullopt);
  EXPECT_FALSE(set_access_token(*cell, "t3"));
}

}  // namespace
}  // namespace quen_lo_app_lib::auth
