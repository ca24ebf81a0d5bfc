#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv_shell/updater.hpp"
#include "support.hpp"

namespace {

using namespace qv_shell::updater;

std::string good_signature() {
  const auto pair = minisign::generate_key_pair();
  const std::string_view message = "x";
  return qv_updater_test::signature_setting(
      minisign::sign(pair.secret_key, std::as_bytes(std::span(message)),
                     minisign::Algorithm::kPrehashed, "t", "u"));
}

TEST(ReleaseManifest, ReadsEveryField) {
  const std::string sig = good_signature();
  auto m = parse_release_manifest(
      R"({"version":"0.2.0-beta.1","notes":"Fixes.","pub_date":"2026-01-02T03:04:05.5+01:00",)"
      R"("platforms":{"darwin-x86_64":{"url":"https://h/a.tar.gz","signature":")" +
      sig + R"("},"linux-x86_64":{"url":"https://h/l.tar.gz","signature":")" + sig +
      R"("}},)"
      R"("extra":[1,{"x":null}]})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->version_text, "0.2.0-beta.1");
  EXPECT_EQ(m->version.pre, (std::vector<std::string>{"beta", "1"}));
  EXPECT_EQ(m->notes, "Fixes.");
  EXPECT_EQ(m->pub_date, "2026-01-02T03:04:05.5+01:00");
  ASSERT_NE(m->platform("linux-x86_64"), nullptr);
  EXPECT_EQ(m->platform("linux-x86_64")->url, "https://h/l.tar.gz");
  EXPECT_TRUE(m->platform("linux-x86_64")->signature.starts_with("untrusted comment: u\n"));
  EXPECT_EQ(m->platform("windows-x86_64"), nullptr);

  auto bare = parse_release_manifest(R"({"version":"1.0.0","notes":null,"platforms":{}})");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
}

TEST(ReleaseManifest, RefusesWhatIsNotExactlyAManifest) {
  const std::string sig = good_signature();
  const std::string entry = R"({"url":"https://h/l.tar.gz","signature":")" + sig + R"("})";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid release manifest: "},
      {R"(["1.0.0"])", "invalid release manifest: the manifest is not an object"},
      {R"({"version":"1.0.0","version":"2.0.0","platforms":{}})", "invalid release manifest: "},
      {R"({"platforms":{}})", "invalid release manifest: "},
      {R"({"version":"v1.0.0","platforms":{}})", "invalid release manifest: \"version\": "},
      {R"({"version":1,"platforms":{}})", "invalid release manifest: "},
      {R"({"version":"1.0.0"})", "invalid release manifest: missing field `platforms`"},
      {R"({"version":"1.0.0","platforms":[]})",
       "invalid release manifest: \"platforms\" is not an object"},
      {R"({"version":"1.0.0","pub_date":"yesterday","platforms":{}})",
       "invalid release manifest: \"pub_date\" is not an RFC 3339 date-time"},
      {R"({"version":"1.0.0","pub_date":"2026-13-02T03:04:05Z","platforms":{}})",
       "invalid release manifest: \"pub_date\" is not an RFC 3339 date-time"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":)" + entry + R"(,"linux-x86_64":)" +
           entry + "}}",
       "invalid release manifest: platform linux-x86_64 is given twice"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/x"}}})",
       "invalid release manifest: "},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":["https://h/x","c2ln"]}})",
       "invalid release manifest: platforms.linux-x86_64 is not an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/x","signature":"not base64"}}})",
       "invalid release manifest: the signature of linux-x86_64 is not Base64"},
      {R"({"version":"1.0.0","platforms":{}} trailing)", "invalid release manifest: "},
  };
  for (const auto& c : cases) {
    auto m = parse_release_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_TRUE(m.error().to_string().starts_with(c.error)) << c.text << "\n"
                                                            << m.error().to_string();
  }
}

TEST(ReleaseManifest, PubDateNeedsADayItsMonthHas) {
  const auto with_date = [](std::string_view date) {
    return parse_release_manifest(
        fmt::format(R"({{"version":"1.0.0","pub_date":"{}","platforms":{{}}}})", date));
  };
  for (const char* date : {"2028-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2026-01-31T00:00:00Z",
                           "2026-12-31T23:59:60Z"}) {
    EXPECT_TRUE(with_date(date)) << date;
  }
  for (const char* date :
       {"2026-02-29T00:00:00Z", "2100-02-29T00:00:00Z", "2028-02-30T00:00:00Z",
        "2026-04-31T00:00:00Z", "2026-11-31T00:00:00Z", "2026-01-00T00:00:00Z"}) {
    const auto m = with_date(date);
    ASSERT_FALSE(m) << date;
    EXPECT_EQ(m.error().to_string(),
              "invalid release manifest: \"pub_date\" is not an RFC 3339 date-time")
        << date;
  }
}

TEST(UpdaterSettings, AcceptOneHttpsEndpointAndTheKeyFile) {
  const auto pair = minisign::generate_key_pair();
  const std::string key = qv_updater_test::public_key_setting(pair.public_key);
  auto s = parse_settings(
      {{"endpoints", {"https://releases.example/updates/latest.json"}}, {"pubkey", key}}, false);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->endpoint, "https://releases.example/updates/latest.json");
  EXPECT_EQ(s->public_key.key, pair.public_key.key);
}

TEST(UpdaterSettings, RefuseInsecureOrMalformedSettings) {
  const auto pair = minisign::generate_key_pair();
  const std::string key = qv_updater_test::public_key_setting(pair.public_key);
  using J = nlohmann::ordered_json;
  struct Case {
    J settings;
    bool allow_loopback_http;
    std::string error;
  };
  const Case cases[] = {
      {J(), false, "invalid updater settings: the \"updater\" settings are missing"},
      {{{"endpoints", {"http://releases.example/l.json"}}, {"pubkey", key}},
       true,
       "the update endpoint must use https"},
      {{{"endpoints", {"http://127.0.0.1:8/l.json"}}, {"pubkey", key}},
       false,
       "the update endpoint must use https"},
      {{{"endpoints", {"file:///etc/passwd"}}, {"pubkey", key}},
       true,
       "the update endpoint must use https"},
      {{{"endpoints", {"ftp://releases.example/l.json"}}, {"pubkey", key}},
       true,
       "the update endpoint must use https"},
      {{{"endpoints", {"not an address"}}, {"pubkey", key}},
       true,
       "invalid updater settings: the update endpoint is not a valid address"},
      {{{"endpoints", J::array()}, {"pubkey", key}},
       false,
       "invalid updater settings: \"endpoints\" must be an array of one address"},
      {{{"endpoints", {"https://a/l.json", "https://b/l.json"}}, {"pubkey", key}},
       false,
       "invalid updater settings: \"endpoints\" must be an array of one address"},
      {{{"endpoints", {"https://a/l.json"}}},
       false,
       "invalid updater settings: \"pubkey\" must be a string"},
      {{{"endpoints", {"https://a/l.json"}}, {"pubkey", key.substr(4)}},
       false,
       "invalid updater settings: \"pubkey\": "},
  };
  for (const auto& c : cases) {
    auto s = parse_settings(c.settings, c.allow_loopback_http);
    ASSERT_FALSE(s) << c.settings.dump();
    EXPECT_TRUE(s.error().to_string().starts_with(c.error)) << c.settings.dump() << "\n"
                                                            << s.error().to_string();
  }
  for (const char* loopback : {"http://127.0.0.1:8/l.json", "http://localhost:8/l.json",
                               "http://[::1]:8/l.json", "http://127.1.2.3/l.json"}) {
    EXPECT_TRUE(parse_settings({{"endpoints", {loopback}}, {"pubkey", key}}, true)) << loopback;
  }
}

}  // namespace
