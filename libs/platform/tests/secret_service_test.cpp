// Runs only under run_with_secret_service.sh, against a real Secret Service
// (gnome-keyring in a private D-Bus session).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "qv_platform/secret_store.hpp"

namespace qv_platform {
namespace {

using Kind = SecretStoreError::Kind;

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QV_TEST_SECRET_SERVICE") == nullptr) {
      GTEST_SKIP() << "needs the private keyring of run_with_secret_service.sh";
    }
    service_ = "org.quenlo.test." + std::to_string(std::random_device{}());
  }
  std::shared_ptr<SecretStore> store_ = make_libsecret_store();
  std::string service_;
};

TEST_F(SecretServiceTest, ItemLifecycle) {
  const auto missing = store_->read(service_, "session");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::kNotFound) << missing.error().to_string();
  EXPECT_EQ(store_->remove(service_, "session").error().kind, Kind::kNotFound);

  const std::string first = R"({"access_token":"a","expires_in":0,"obtained_at_unix":0})";
  ASSERT_TRUE(store_->write(service_, "session", first).has_value());
  EXPECT_EQ(store_->read(service_, "session").value_or("<error>"), first);

  // A second write replaces the data of the same item; other accounts stay separate.
  const std::string second = "z\xC3\xA9\n\"\x01";
  ASSERT_TRUE(store_->write(service_, "session", second).has_value());
  ASSERT_TRUE(store_->write(service_, "other", "o").has_value());
  EXPECT_EQ(store_->read(service_, "session").value_or("<error>"), second);
  EXPECT_EQ(store_->read(service_, "other").value_or("<error>"), "o");

  ASSERT_TRUE(store_->remove(service_, "session").has_value());
  EXPECT_EQ(store_->read(service_, "session").error().kind, Kind::kNotFound);
  EXPECT_EQ(store_->remove(service_, "session").error().kind, Kind::kNotFound);
  EXPECT_EQ(store_->read(service_, "other").value_or("<error>"), "o");
  ASSERT_TRUE(store_->remove(service_, "other").has_value());
}

TEST_F(SecretServiceTest, NonUtf8DataReadsAsError) {
  ASSERT_TRUE(store_->write(service_, "session", "\xFF\xFE").has_value());
  const auto got = store_->read(service_, "session");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "Data is not UTF-8 encoded");
  ASSERT_TRUE(store_->remove(service_, "session").has_value());
}

}  // namespace
}  // namespace qv_platform
