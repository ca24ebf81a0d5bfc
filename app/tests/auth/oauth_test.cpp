#include "quen_lo_app_lib/auth/oauth.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "fake_issuer.hpp"
#include "quen_lo_app_lib/auth/http.hpp"
#include "quen_lo_app_lib/auth/login.hpp"
#include "qv_support/base64.hpp"

namespace quen_lo_app_lib::auth {
namespace {

using testing::make_id_token;

TEST(Urlencode, FormByteSerializer) {
  EXPECT_EQ(urlencode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(urlencode("openid profile email offline_access"),
            "openid+profile+email+offline_access");
  EXPECT_EQ(urlencode("http://127.0.0.1:8765/callback"),
            "http%3A%2F%2F127.0.0.1%3A8765%2Fcallback");
  EXPECT_EQ(urlencode("a+b/c=d&e~é"), "a%2Bb%2Fc%3Dd%26e%7E%C3%A9");
  // Control characters never pass raw into a request.
  EXPECT_EQ(urlencode(std::string("x\r\nSet: 1\t\0\x7f", 12)), "x%0D%0ASet%3A+1%09%00%7F");
}

TEST(IssuerBaseUrl, PicksTrimsAndStripsSlashes) {
  struct Case {
    std::optional<std::string> setting;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, "https://olvarn.com"},
      {"", "https://olvarn.com"},
      {" \t\u3000", "https://olvarn.com"},
      {"  https://id.example.test  ", "https://id.example.test"},
      {"https://id.example.test///", "https://id.example.test"},
      {" http://127.0.0.1:9/ ", "http://127.0.0.1:9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(issuer_base_url(c.setting), c.want) << c.setting.value_or("<unset>");
  EXPECT_EQ(kResourceIndicator, std::string(kDefaultIssuer) + "/quen-lo");
}

TEST(IssuerBaseUrl, SystemEnvironmentReadsTheVariableAtEachCall) {
  ASSERT_EQ(setenv(kIssuerEnv, " https://id.example.test/ ", 1), 0);
  EXPECT_EQ(issuer_base_url(LoginEnvironment::system().issuer_setting), "https://id.example.test");
  ASSERT_EQ(setenv(kIssuerEnv, "\xFF", 1), 0);  // not UTF-8: counts as unset
  EXPECT_EQ(LoginEnvironment::system().issuer_setting, std::nullopt);
  ASSERT_EQ(unsetenv(kIssuerEnv), 0);
  EXPECT_EQ(issuer_base_url(LoginEnvironment::system().issuer_setting), kDefaultIssuer);
}

TEST(AuthorizationUrl, ExactForm) {
  EXPECT_EQ(authorization_url("https://id.example.test", "http://127.0.0.1:8765/callback", "st-_1",
                              "ch_-2"),
            "https://id.example.test/api/auth/oauth2/authorize?response_type=code"
            "&client_id=quen-lo-desktop"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcallback"
            "&scope=openid+profile+email+offline_access&state=st-_1&code_challenge=ch_-2"
            "&code_challenge_method=S256");
  EXPECT_EQ(code_exchange_form("c d\n", "http://127.0.0.1:8766/callback", "v"),
            "grant_type=authorization_code&code=c+d%0A"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8766%2Fcallback&client_id=quen-lo-desktop"
            "&code_verifier=v&resource=https%3A%2F%2Folvarn.com%2Fquen-lo");
}

TEST(DecodeIdClaims, ReadsThePayloadOnly) {
  const auto full =
      decode_id_claims(make_id_token(R"({"sub":"u1","email":"a@b.c","name":"Ann","iat":1})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->sub, "u1");
  EXPECT_EQ(full->email, "a@b.c");
  EXPECT_EQ(full->name, "Ann");

  const auto bare = decode_id_claims(make_id_token(R"({"sub":"u2","email":null})", false));
  ASSERT_TRUE(bare.has_value());  // two pieces, no signature: fine
  EXPECT_EQ(bare->email, std::nullopt);
  EXPECT_EQ(bare->name, std::nullopt);
  EXPECT_TRUE(
      decode_id_claims("." + qv_support::base64::encode_url(R"({"sub":"u"})")));  // empty header

  const std::string padded = "h." + qv_support::base64::encode_url(R"({"sub":"u3"})") + "==.s";
  const char* rejected[] = {"no-dots-at-all", "h.!!!.s", "h.bm90IGpzb24.s" /* "not json" */};
  EXPECT_FALSE(decode_id_claims(padded));
  for (const char* token : rejected) EXPECT_FALSE(decode_id_claims(token)) << token;
  EXPECT_FALSE(decode_id_claims(make_id_token(R"({"email":"a@b.c"})")));      // no sub
  EXPECT_FALSE(decode_id_claims(make_id_token(R"({"sub":"a","sub":"a"})")));  // repeated
  EXPECT_FALSE(decode_id_claims(make_id_token(R"({"sub":1})")));
}

TEST(TokenResp, Parsing) {
  const auto full = parse_token_resp(
      R"({"access_token":"a","refresh_token":"r","expires_in":3600,"id_token":"i","scope":"x"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->access_token, "a");
  EXPECT_EQ(full->refresh_token, "r");
  EXPECT_EQ(full->expires_in, 3600u);
  EXPECT_EQ(full->id_token, "i");

  const auto minimal = parse_token_resp(R"( {"access_token":"a","expires_in":null} )");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->refresh_token, std::nullopt);
  EXPECT_EQ(minimal->expires_in, std::nullopt);

  for (const char* bad :
       {R"({"access_token":"a","expires_in":1.5})", R"({"access_token":"a","expires_in":-1})",
        R"({"expires_in":1})", R"({"access_token":"a","access_token":"b"})",
        R"({"access_token":"a"} x)", "<html>", ""}) {
    std::string why;
    EXPECT_FALSE(parse_token_resp(bad, &why)) << bad;
    EXPECT_FALSE(why.empty());
  }
  // The reason never quotes the body, which may hold a token: not even a repeated key.
  for (const char* secret : {R"({"access_token":"SECRET-TOKEN","expires_in":"x"})",
                             R"({"SECRET-TOKEN":null,"SECRET-TOKEN":{}})",
                             R"({"access_token":"a","SECRET":1,"x":2,"SECRET":3})"}) {
    std::string why;
    EXPECT_FALSE(parse_token_resp(secret, &why)) << secret;
    EXPECT_EQ(why.find("SECRET"), std::string::npos) << why;
  }
  std::string why;
  EXPECT_FALSE(parse_token_resp(R"({"id_token":"a","id_token":"a"})", &why));
  EXPECT_EQ(why, "TokenResp: duplicate field `id_token`");
}

TEST(StatusAndErrorCode, Texts) {
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");

  EXPECT_EQ(oauth_error_code(R"({"error":"invalid_grant","error_description":"x"})"),
            "invalid_grant");
  for (const char* body : {"", "<html>oops</html>", R"({"error":7})", R"({"error":{"a":1}})",
                           R"(["error"])", R"({"code":"x"})"}) {
    EXPECT_EQ(oauth_error_code(body), "unknown_error") << body;
  }
}

TEST(UnixSeconds, DropsFractionAndClampsBeforeEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999))),
            1'700'000'000u);
  EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::seconds(-5))), 0u);
}

TEST(OAuthHttpClient, RefusesAddressesThatWouldExposeTokens) {
  auto client = oauth_http_client();
  ASSERT_TRUE(client.has_value()) << client.error();
  struct Case {
    const char* url;
    HttpError::Kind kind;
  };
  const Case cases[] = {
      {"http://id.example.test/api/auth/oauth2/token", HttpError::Kind::kBuilder},
      {"http://10.0.0.1/token", HttpError::Kind::kBuilder},
      {"ftp://127.0.0.1/token", HttpError::Kind::kBuilder},
      {"not a url", HttpError::Kind::kBuilder},
  };
  for (const auto& c : cases) {
    const auto reply = client->post_form(c.url, "a=b");
    ASSERT_FALSE(reply.has_value()) << c.url;
    EXPECT_EQ(reply.error().kind, c.kind) << c.url;
    EXPECT_TRUE(reply.error().to_string().starts_with("builder error"))
        << reply.error().to_string();
  }
  EXPECT_EQ(client->post_form("http://id.example.test/t", "").error().to_string(),
            "builder error for url (http://id.example.test/t): plain http is allowed only to a "
            "loopback host; use https");
}

TEST(OAuthHttpClient, PostsTheFormAndNeverFollowsRedirects) {
  testing::FakeIssuer issuer;
  issuer.push_token_reply({302, "", "text/plain", issuer.base_url() + "/elsewhere"});
  auto client = oauth_http_client();
  ASSERT_TRUE(client.has_value());
  const auto reply = client->post_form(issuer.base_url() + "/api/auth/oauth2/token", "a=1&b=%0D");
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(reply->status, 302);
  const auto requests = issuer.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "a=1&b=%0D");
  EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_FALSE(requests[0].has_authorization);

  // Nothing listening: the request fails before any reply.
  auto closed = bind_loopback(std::array<std::uint16_t, 1>{0});
  ASSERT_TRUE(closed.has_value());
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed->port()) + "/t";
  closed = std::unexpected(std::string());
  const auto failed = client->post_form(dead, "a=1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, HttpError::Kind::kRequest);
  EXPECT_TRUE(
      failed.error().to_string().starts_with("error sending request for url (" + dead + "): "))
      << failed.error().to_string();
}

}  // namespace
}  // namespace quen_lo_app_lib::auth
