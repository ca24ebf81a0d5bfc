#include "qv_auth/pkce.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv_auth {
namespace {

bool url_safe(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(Pkce, Rfc7636AppendixBVector) {
  const Pkce pkce = Pkce::from_verifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pkce.verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pkce.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FromVerifierTakesAnyTextAsIs) {
  // No trimming or checks: the challenge is the digest of exactly these bytes.
  const Pkce a = Pkce::from_verifier(" short ");
  const Pkce b = Pkce::from_verifier("short");
  EXPECT_EQ(a.verifier, " short ");
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_NE(a.challenge, b.challenge);
  EXPECT_EQ(Pkce::from_verifier("").challenge, "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(Pkce, GeneratedValuesAreFreshUrlSafeAndConsistent) {
  const Pkce a = Pkce::generate();
  const Pkce b = Pkce::generate();
  const std::string s1 = gen_state();
  const std::string s2 = gen_state();
  for (const std::string* v : {&a.verifier, &a.challenge, &b.verifier, &s1, &s2}) {
    EXPECT_EQ(v->size(), 43u) << *v;
    EXPECT_TRUE(url_safe(*v)) << *v;
  }
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_NE(s1, s2);
  EXPECT_NE(s1, a.verifier);
  EXPECT_EQ(Pkce::from_verifier(a.verifier), a);
}

}  // namespace
}  // namespace qv_auth
