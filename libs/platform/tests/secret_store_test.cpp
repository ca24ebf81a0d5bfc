#include "qv_platform/secret_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "qv_platform/testing/fake_secret_store.hpp"

namespace qv_platform {
namespace {

using Kind = SecretStoreError::Kind;

TEST(SecretStoreError, DisplayTexts) {
  struct Case {
    SecretStoreError error;
    const char* text;
  };
  const Case cases[] = {
      {{Kind::kNotFound, {}}, "No matching entry found in secure storage"},
      {{Kind::kNotAvailable, "locked"}, "Couldn't access platform secure storage: locked"},
      {{Kind::kFailure, "boom"}, "Platform secure storage failure: boom"},
      {{Kind::kNotUtf8, {}}, "Data is not UTF-8 encoded"},
      {{Kind::kInvalidAddress, "empty"}, "Invalid secure storage address: empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// The real store without a reachable service: every call reports the service as
// unavailable instead of hanging or failing some other way.
TEST(LibsecretStore, UnreachableBusIsNotAvailable) {
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-no-bus", 1), 0);
  auto store = make_libsecret_store();
  const auto read = store->read("org.quenlo.test", "session");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, Kind::kNotAvailable) << read.error().to_string();
  EXPECT_EQ(store->write("org.quenlo.test", "session", "x").error().kind, Kind::kNotAvailable);
  EXPECT_EQ(store->remove("org.quenlo.test", "session").error().kind, Kind::kNotAvailable);
  EXPECT_EQ(store->read("", "session").error().kind, Kind::kInvalidAddress);
}

TEST(FakeSecretStore, BehavesLikeTheRealOne) {
  testing::FakeSecretStore store;
  EXPECT_EQ(store.read("s", "a").error().kind, Kind::kNotFound);
  ASSERT_TRUE(store.write("s", "a", "v").has_value());
  EXPECT_EQ(store.read("s", "a").value(), "v");
  store.put_raw("s", "a", "\xFF");
  EXPECT_EQ(store.read("s", "a").error().kind, Kind::kNotUtf8);
  store.fail_next({Kind::kNotAvailable, "locked"});
  EXPECT_EQ(store.remove("s", "a").error().kind, Kind::kNotAvailable);
  ASSERT_TRUE(store.remove("s", "a").has_value());
  EXPECT_EQ(store.remove("s", "a").error().kind, Kind::kNotFound);
}

}  // namespace
}  // namespace qv_platform
