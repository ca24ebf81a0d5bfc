// The parser against the URL Standard's reference implementation (the npm package whatwg-url,
// installed in tools/url_reference by scripts/bootstrap), run by node on the same inputs.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qv_support/testing/temp_dir.hpp"
#include "qv_support/url.hpp"

extern char** environ;

namespace {

using namespace std::string_literals;

const std::vector<std::string> kInputs = {
    // Web addresses as the interface sends them, and their normal forms.
    "https://olvarn.com/legal/terms-of-service",
    "HTTPS://Olvarn.COM",
    "HtTp://EXAMPLE.com:80/",
    "http://example.com:80/a/../b?Q=1#F",
    "https://example.com:443",
    "https://example.com:8443",
    "http://example.com:0/",
    "http://example.com:65535/",
    "http://example.com:65536/",
    "http://example.com:00000000000000000080/",
    "http://example.com:/",
    "http://example.com:8a/",
    "http://example.com:-1/",
    "ws://example.com:80/",
    "wss://example.com:443/x",
    "ftp://example.com:21/",
    "foo://example.com:80/",
    // Characters the path, query and fragment encode or keep.
    "https://example.com/a b",
    "https://example.com/a b?c d#e f",
    "https://example.com/\"q\"",
    "https://example.com/'q'?'q'#'q'",
    "https://example.com/`x`?`x`#`x`",
    "https://example.com/{a}?{a}#{a}",
    "https://example.com/<a>?<a>#<a>",
    "https://example.com/a^b|c?a^b|c#a^b|c",
    "https://example.com/caf\u00e9/\u65e5\u672c",
    "https://example.com/?q=\u00fc#\u00fc",
    "https://example.com/%zz%4a%4A?%zz#%zz",
    "https://example.com/\U0001F600",
    "https://example.com/a\u007fb?\u007f#\u007f",
    "https://example.com/a\u0001b?\u0001#\u0001",
    "http://example.com/a#b#c",
    "http://example.com/a?b?c#d?e",
    "foo://example.com/a'b?a'b",
    // Empty query and fragment.
    "https://example.com/?",
    "https://example.com/#",
    "https://example.com?#",
    "https://example.com/?#",
    "https://example.com#",
    // Dot segments.
    "http://example.com/a/./b/../c",
    "http://example.com/../../x",
    "http://example.com/a/..",
    "http://example.com/a/.",
    "http://example.com/a/%2e/%2E%2e/b",
    "http://example.com/.%2E/x",
    "http://example.com/a/..?q",
    "http://example.com/a/.#f",
    "http://example.com/a/...",
    "http://example.com/a\\..\\b",
    // Tabs, newlines and C0 controls and spaces at either end.
    "  https://example.com/x\t\n  ",
    "\u0001\u001f https://example.com/ \u001f",
    "ht\ttp://exa\nmple.com/p\ra\tth",
    "https://example.com/\t?\n#\r",
    "https://example.com/x\u00a0",
    "\u00a0https://example.com/",
    // NUL bytes.
    "https://example.com/a\0b"s,
    "https://example.com/?a\0b#c\0d"s,
    "https://exa\0mple.com/"s,
    "https://example.com\0/"s,
    "\0https://example.com/\0"s,
    "https://example.com/%00",
    // Slashes and backslashes.
    "https:example.com",
    "https:/example.com",
    "https:///example.com",
    "https:\\\\example.com\\a\\b?c\\d#e\\f",
    "https:\\/\\/example.com",
    "foo:\\\\example.com\\a",
    "http://example.com\\a/b",
    // Hosts.
    "https://%e2%98%83",
    "http://\u2665.net/",
    "http://\u04c0.com/",
    "http://\u1e9e.com/",
    "http://\u10a0\u10c5.ge/",
    "http://a\u3164b\u180e.com/",
    "http://XN--ZCA.com/",
    "http://a\u2020--/",
    "http://-x.\u00df/",
    "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/",
    "http://\u00e0.\u05d0\u0308/",
    "http://0a.\u05d0/",
    "http://a\u200db/",
    "http://a\u200cb.\u0dc3\u0dca\u200d/",
    "http://xn--bcher-xxx/",
    "http://a..b/",
    "http://08/",
    "http://09.1/",
    "http://%25/",
    "http://0x/",
    "http://0x7f.1/",
    "http://0X7F.1/",
    "http://127.1/",
    "http://127.0.0.1./",
    "http://127.0.0.1../",
    "http://0177.0.0.1/",
    "http://0x7f000001/",
    "http://4294967295/",
    "http://4294967296/",
    "http://1.2.3.4.5/",
    "http://1.2.3.256/",
    "http://256.1.1.1/",
    "http://1.256/",
    "http://1.2.65536/",
    "http://1.2.3.08/",
    "http://08.example/",
    "http://example.08/",
    "http://example.0x/",
    "http://example.0x1g/",
    "http://0..0x300/",
    "http://1.2.3.4.example/",
    "http://999999999999999999999/",
    "http://0x100000000/",
    "http://0xffffffff/",
    "http://00000000000000000000000000000001/",
    "http://%30%78%37%66.1/",
    "http://ex%41mple.com/",
    "http://ex%2Emple.com/",
    "http://%/",
    "http://%zz/",
    "http://a%00b/",
    "http://%ff/",
    "http://ex ample.com/",
    "http://ex<ample.com/",
    "http://ex^ample.com/",
    "http://ex|ample.com/",
    "http://ex%7Cample.com/",
    "http://ex%20ample/",
    "http://a..b/",
    "http://.example/",
    "http://example.com./",
    "http://example.com../",
    "http://./",
    "http://../",
    "http://ex_ample.com/",
    "http://ex*ample/",
    "http://a~b/",
    "http://-a-.example/",
    "http://a--b.example/",
    "http://xn--/",
    "http://xn--a/",
    "http://xn--bcher-kva.example/",
    "http://XN--BCHER-KVA.example/",
    "http://xn--bcher-kva/",
    "http://\u00fcber.example/",
    "http://b\u00fccher.example/",
    "http://B\u00dcCHER.example/",
    "http://stra\u00dfe.example/",
    "http://\u0444\u043e\u0442\u043e.\u0440\u0444/",
    "http://\u65e5\u672c.jp/",
    "http://example\u3002com/",
    "http://example\uff0ecom/",
    "http://\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com/",
    "http://a\u200db.example/",
    "http://\u0627\u0644\u0639\u0631\u0628\u064a\u0629.example/",
    "http://0a.\u05d0/",
    "http://a.\u05d0/",
    "http://a1.\u05d0/",
    "http://a-.\u05d0/",
    "http://\u05d0.com/",
    "http://\u05d01/",
    "http://\u05d0a/",
    "http://1\u05d0/",
    "http://\u05d0.\u0627/",
    "http://xn--4db.0a/",
    "http://\u0627\u0661/",
    "http://\u0627\u06f1/",
    "http://a\u0301.example/",
    "http://\u0301a.example/",
    "http://\ufffd.example/",
    "http://ex\u00adample.com/",
    "http://\u00fc%2Fx.example/",
    "http://\uff0fx.example/",
    "http://\u00fc.example:8080/p",
    "http://" + std::string(70, 'a') + ".example/",
    "http://" + std::string(300, 'a') + "/",
    "http://\u00fc" + std::string(40, 'a') + ".example/",
    // IPv6.
    "http://[::1]/",
    "http://[::1]:8080",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[1:0:0:2::3:0]/",
    "http://[1::2:0:0:0:3]/",
    "http://[::]/",
    "http://[::ffff:192.168.0.1]/",
    "http://[::127.0.0.1]/",
    "http://[0::0:127.0.0.1]/",
    "http://[1:2:3:4:5:6:7:8]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[1:2:3:4:5:6:7]/",
    "http://[1::2::3]/",
    "http://[:1]/",
    "http://[1:]/",
    "http://[::1.2.3]/",
    "http://[::1.2.3.4.5]/",
    "http://[::01.2.3.4]/",
    "http://[::256.2.3.4]/",
    "http://[ABCD:EF01::]/",
    "http://[g::]/",
    "http://[12345::]/",
    "http://[::1]x/",
    "http://[::1/",
    "http://::1]/",
    "http://[]/",
    "http://[::1%25eth0]/",
    "http://[1:2:3:4:5:6:1.2.3.4]/",
    "http://[1:2:3:4:5:6:7:1.2.3.4]/",
    "foo://[::1]/",
    "foo://[::1/",
    // Userinfo.
    "http://user:pw@Host.example/",
    "http://user@example.com/",
    "http://:pw@example.com/",
    "http://user:@example.com/",
    "http://@example.com/",
    "http://:@example.com/",
    "http://a@b@example.com/",
    "http://a:b:c@example.com/",
    "http://us er:p w@example.com/",
    "http://\u00fc:\u00fc@example.com/",
    "http://a/b@example.com/",
    "http://a%40b@example.com/",
    "http://user@/",
    "http://user:pw@example.com:8080/",
    "http://a;b=c@example.com/",
    "http://a[b]@example.com/",
    // Schemes.
    "ws:",
    "ws:example.com",
    "ws://example.com/",
    "wss:",
    "http:",
    "https:",
    "http://",
    "https://",
    "http:///",
    "http://?",
    "http://#",
    "http://:80/",
    "ftp:",
    "ftp://example.com",
    "JavaScript:alert(1)",
    "javascript:alert(1) ?x",
    "javascript:a b #c",
    "mailto:",
    "mailto:someone@example.com",
    "mailto:a b@example.com?subject=x y",
    "data:text/plain,a b",
    "foo:",
    "foo:/",
    "foo://",
    "foo:///",
    "foo://h:99999/",
    "foo:/.//x",
    "foo:/a/../..//b",
    "foo://h/a b",
    "foo://h%20/",
    "foo://\u00fc/",
    "foo://a b/",
    "foo://h:8a/",
    "foo://@h/",
    "foo://h?q#f",
    "a+b-c.d:x",
    "1http://example.com",
    "-https://example.com",
    "h\u00fctp://example.com",
    "http//example.com",
    ":foo",
    "",
    " ",
    "\t",
    "example.com",
    "/relative/path",
    "//example.com/",
    "?q",
    "#f",
    "localhost",
    "localhost:8080",
    "example.com:80",
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
    // file.
    "file:///etc/passwd",
    "file:",
    "file:/",
    "file://",
    "file:etc",
    "file://localhost/x",
    "file://LOCALHOST/x",
    "file://host/x",
    "file://h\u00fcst/x",
    "file://[::1]/x",
    "file://1.2.3/x",
    "file:///C:/x",
    "file:///C|/x",
    "file://C:/x",
    "file:C:/x",
    "file:/C|/x",
    "file:///C:/../../x",
    "file:///C:/a/..",
    "file://host/C:/x",
    "file:\\\\host\\x",
    "file:///x?q#f",
    "FILE:///X",
    "file://%41/x",
    "file://a%20b/",
    "file:///a/./b/../c",
    "file:///..",
    "file:/.//p",
};

void run_reference(const std::filesystem::path& in, const std::filesystem::path& out) {
  const std::string script = QV_URL_REFERENCE_DIR "/parse.js"s;
  std::vector<std::string> args = {QV_NODE_EXECUTABLE, script, in.string(), out.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the reference parser failed; scripts/bootstrap installs it in " QV_URL_REFERENCE_DIR;
}

// The reference's answer for each input: its serialisation, or "failure".
std::vector<std::string> reference_answers(const std::vector<std::string>& inputs) {
  qv_support::testing::TempDir dir("qv-url-reference");
  const auto in = dir.path() / "inputs.jsonl";
  const auto out = dir.path() / "answers.jsonl";
  {
    std::ofstream file(in);
    for (const auto& input : inputs) file << nlohmann::json(input).dump() << '\n';
  }
  run_reference(in, out);
  std::vector<std::string> answers;
  std::ifstream file(out);
  for (std::string line; std::getline(file, line);) {
    const auto answer = nlohmann::json::parse(line);
    answers.push_back(answer.contains("href") ? answer["href"].get<std::string>() : "failure");
  }
  EXPECT_EQ(answers.size(), inputs.size());
  answers.resize(inputs.size());
  return answers;
}

std::string ours(const std::string& input) {
  const auto parsed = qv_support::parse_url(input);
  return parsed ? parsed->href() : std::string("failure");
}

TEST(UrlReferenceTest, ParsesAndSerialisesAsTheReferenceImplementation) {
  const auto answers = reference_answers(kInputs);
  for (std::size_t i = 0; i < kInputs.size(); ++i) {
    EXPECT_EQ(ours(kInputs[i]), answers[i]) << "input " << nlohmann::json(kInputs[i]).dump();
  }
}

// Cases of the web-platform-tests copy where the Standard, and so the reference, has moved on.
struct Outdated {
  std::string_view input;
  std::string_view reason;
};
const std::vector<Outdated> kOutdatedUrlCases = {
    {"foo://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~",
     "the path percent-encode set gained \"^\" after this copy of the suite was made"},
    {"wss://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~",
     "the path percent-encode set gained \"^\" after this copy of the suite was made"},
};

// The web-platform-tests URL cases without a base URL (urltestdata.json, its "about:blank"
// cases): wherever the reference gives the suite's answer, so must we.
TEST(UrlReferenceTest, PassesTheWebPlatformTestsWhereTheReferenceDoes) {
  std::ifstream file(QV_URL_WPT_DIR "/urltestdata.json");
  ASSERT_TRUE(file) << QV_URL_WPT_DIR "/urltestdata.json";
  const auto suite = nlohmann::json::parse(file);
  std::vector<std::string> inputs;
  std::vector<std::string> expected;
  for (const auto& c : suite) {
    if (!c.is_object()) continue;
    const auto base = c.find("base");
    if (base != c.end() && !base->is_null() && *base != "about:blank") continue;
    const auto h = c.find("href");
    const std::string href = h != c.end() && h->is_string() ? h->get<std::string>() : "failure";
    const std::string input = c["input"].get<std::string>();
    // Only what resolves against "about:blank" itself needs the base.
    if (href.starts_with("about:blank") && !input.starts_with("about:blank")) continue;
    inputs.push_back(input);
    expected.push_back(c.value("failure", false) ? "failure" : href);
  }
  ASSERT_GT(inputs.size(), 300u);
  const auto answers = reference_answers(inputs);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string quoted = nlohmann::json(inputs[i]).dump();
    const auto outdated = std::find_if(kOutdatedUrlCases.begin(), kOutdatedUrlCases.end(),
                                       [&](const Outdated& o) { return o.input == inputs[i]; });
    if (outdated != kOutdatedUrlCases.end()) {
      // The list stays true: each case in it is one the reference answers otherwise.
      EXPECT_NE(answers[i], expected[i]) << quoted << " is listed as outdated but agrees";
      EXPECT_EQ(ours(inputs[i]), answers[i]) << quoted;
      continue;
    }
    EXPECT_EQ(answers[i], expected[i]) << quoted << ": the reference disagrees with the suite";
    EXPECT_EQ(ours(inputs[i]), expected[i]) << quoted;
  }
}

}  // namespace
