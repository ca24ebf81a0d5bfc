#include "qv_support/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using qv_support::parse_url;

std::string href_or_failure(std::string_view input) {
  const auto url = parse_url(input);
  return url ? url->href() : "failure";
}

TEST(UrlTest, SerialisesTheNormalFormABrowserOpens) {
  struct Case {
    std::string input;
    std::string href;  // "failure" where the text is not an absolute URL
  };
  const Case cases[] = {
      {"HTTPS://Olvarn.COM", "https://olvarn.com/"},
      {"http://example.com:80/a/./b/../c?Q#F", "http://example.com/a/c?Q#F"},
      {"https://example.com/a b?c d#e f", "https://example.com/a%20b?c%20d#e%20f"},
      {"https://example.com/\"'`{}<>^|?\"'`{}<>^|#\"'`{}<>^|",
       "https://example.com/%22'%60%7B%7D%3C%3E%5E|?%22%27`{}%3C%3E^|#%22'%60{}%3C%3E^|"},
      {"https://example.com/caf\u00e9?\u00fc#\u00fc",
       "https://example.com/caf%C3%A9?%C3%BC#%C3%BC"},
      {"https://example.com/?", "https://example.com/?"},
      {"https://example.com#", "https://example.com/#"},
      {"https://example.com/a\0b?c\0#\0d\0"s, "https://example.com/a%00b?c%00#%00d"},
      {" \x01https://exa\tmple.com/\n\x1f "s, "https://example.com/"},
      {"https:\\\\example.com\\a\\b?c\\d", "https://example.com/a/b?c\\d"},
      {"http://user:p w@example.com:8080/", "http://user:p%20w@example.com:8080/"},
      // Hosts: IDNA, IPv4 in its number forms, IPv6 compressed.
      {"http://b\u00fccher.example/", "http://xn--bcher-kva.example/"},
      {"http://B\u00dcCHER.example/", "http://xn--bcher-kva.example/"},
      {"http://example\u3002com/", "http://example.com/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://08/", "failure"},
      {"http://%25/", "failure"},
      {"http://4294967296/", "failure"},
      {"http://1.2.3.4.5/", "failure"},
      {"http://ex ample.com/", "failure"},
      {"http://[1::2::3]/", "failure"},
      {"http://example.com:65536/", "failure"},
      // Schemes: special ones need a host, others keep an opaque path.
      {"ws:", "failure"},
      {"https://", "failure"},
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"JavaScript:alert(1)", "javascript:alert(1)"},
      {"file:///C|/a/../..", "file:///C:/"},
      {"file://LOCALHOST/x", "file:///x"},
      {"example.com", "failure"},
      {"", "failure"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_failure(c.input), c.href) << c.input;
}

TEST(UrlTest, ExposesTheParsedParts) {
  const auto url = parse_url("HTTP://u:p@[::1]:81/a/b?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 81);
  EXPECT_EQ(url->path, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(url->query, "q");
  EXPECT_EQ(url->fragment, "f");

  const auto opaque = parse_url("mailto:a@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path);
  EXPECT_FALSE(opaque->host);
  EXPECT_EQ(opaque->opaque_path, "a@example.com");
}

// Text from outside may be any bytes; they are read as a browser reads text with bad bytes.
TEST(UrlTest, ReadsBytesThatAreNotUtf8AsReplacementCharacters) {
  EXPECT_EQ(href_or_failure("https://example.com/\xff?\xc3#\xed\xa0\x80"),
            "https://example.com/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(href_or_failure("https://\xff.example/"), "failure");
  EXPECT_EQ(href_or_failure("https://%ff.example/"), "failure");
  EXPECT_EQ(href_or_failure("https://u\xc0:p@example.com/"), "https://u%EF%BF%BD:p@example.com/");
}

// Host names by UTS #46 as the Standard sets it: nontransitional, bidi and joiner checks across
// the name, no hyphen, STD3 or DNS-length checks.
TEST(UrlTest, HostNamesAreReadAsBrowsersReadThem) {
  const std::string long_label(64, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"https://%e2%98%83", "https://xn--n3h/"},      // a symbol UTS #46 keeps
      {"http://\u04c0.com/", "http://xn--s5a.com/"},  // mapped, not refused
      {"http://\u1e9e.com/", "http://xn--zca.com/"},  // capital sharp s stays sharp s
      {"http://a\u2020--/", "http://xn--a---kp0a/"},  // hyphens are not checked
      {"http://-x.\u00df/", "http://-x.xn--zca/"},
      {"http://" + long_label + ".com/", "http://" + long_label + ".com/"},  // nor lengths
      {"http://\u00e0.\u05d0\u0308/", "http://xn--0ca.xn--ssa73l/"},         // a valid bidi name
      {"http://b\u00fccher.\u05d0/", "http://xn--bcher-kva.xn--4db/"},
      {"http://0a.\u05d0/", "failure"},  // the bidi rule holds across labels
      {"http://\u05d0a/", "failure"},
      {"http://a\u200db/", "failure"},  // a joiner out of context
      {"http://xn--a/", "failure"},     // Punycode that does not decode
      {"http://xn--/", "failure"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(href_or_failure(input), expected) << input;
  }
}

TEST(UrlTest, SurvivesHostileInput) {
  std::vector<std::string> inputs = {
      std::string(100000, '/'),
      "http://" + std::string(100000, 'a'),
      "http://" + std::string(5000, '\xff'),
      "http://[" + std::string(5000, ':') + "]/",
      "http://[" + std::string(5000, '1') + "]/",
      "http://1." + std::string(5000, '9') + "/",
      "http://0x" + std::string(5000, 'f') + "/",
      "http://a:" + std::string(5000, '9') + "/",
      "http://" + std::string(5000, '@') + "h/",
      "http://h/" + std::string(5000, '%'),
      "http://h/" +
          [] {
            std::string dots;
            for (int i = 0; i < 3000; ++i) dots += "../";
            return dots;
          }(),
      "file://" + std::string(5000, '\\'),
      "x:" + std::string(5000, ' ') + "?",
      "http://\xf4\x90\x80\x80/",  // past U+10FFFF
      "http://%F0%9F%98/",         // a cut sequence after percent-decoding
      "\0\0\0"s,
      "http://[::1.2.3.4.5.6]/",
      "http://[1:2:3:4:5:6:7::]/",
      "http://[::1:2:3:4:5:6:7:8]/",
  };
  for (unsigned byte = 0; byte < 256; ++byte) {
    inputs.push_back("http://a" + std::string(1, static_cast<char>(byte)) + "b/");
    inputs.push_back("foo://a" + std::string(1, static_cast<char>(byte)) + "b/");
    inputs.push_back("file:" + std::string(1, static_cast<char>(byte)));
  }
  for (const auto& input : inputs) {
    const auto url = parse_url(input);
    if (!url) continue;
    const std::string href = url->href();
    // The serialisation is printable ASCII and reads back as itself.
    for (const char c : href) {
      ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "in " << href;
    }
    EXPECT_EQ(href_or_failure(href), href);
  }
}

}  // namespace
