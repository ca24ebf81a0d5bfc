// The scripts the shell evaluates in a page, run in a real JavaScript engine (JavaScriptCore,
// without a display): values survive the trip into script byte for byte, and the page
// interfaces post and settle calls as the transport says.
#include "page_script.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>
#include <set>

#include "qv_shell/plugins.hpp"

namespace qv_shell::detail {
namespace {

// A bare page: `window`, a random source, and a message handler that keeps what is posted.
class Page {
 public:
  Page() : context_(jsc_context_new()) {
    eval(R"js(
      globalThis.window = globalThis;
      globalThis.crypto = { getRandomValues(a) {
        for (let i = 0; i < a.length; i++) a[i] = Math.floor(Math.random() * 4294967296);
        return a; } };
      globalThis.posted = [];
      window.webkit = { messageHandlers: { qv: { postMessage(m) { posted.push(JSON.parse(m)); } } } };
    )js");
  }
  ~Page() { g_object_unref(context_); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Evaluates `code`; the result as JSON text ("undefined" when it has none). Fails the test
  // on an exception.
  std::string eval(std::string_view code) {
    JSCValue* value = jsc_context_evaluate(context_, code.data(), static_cast<gssize>(code.size()));
    if (JSCException* e = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << "exception: " << jsc_exception_get_message(e) << " in " << code;
      jsc_context_clear_exception(context_);
    }
    std::string out = "undefined";
    if (value != nullptr && !jsc_value_is_undefined(value)) {
      gchar* json = jsc_value_to_json(value, 0);
      if (json != nullptr) out = json;
      g_free(json);
    }
    if (value != nullptr) g_object_unref(value);
    return out;
  }

 private:
  JSCContext* context_;
};

TEST(PageScriptTest, ValuesReachThePageUnchanged) {
  const nlohmann::json values[] = {
      nullptr,
      true,
      -12.5,
      "plain",
      "quote \" backslash \\ newline \n tab \t",
      "separators \u2028 and \u2029 inside",
      "</script><script>alert(1)</script>",
      "\u00e9\u4e2d\U0001F600",
      nlohmann::json::parse(
          R"({"id":"s1","task":"x","state":"Stopped","duration_ms":9007199254740991})"),
      nlohmann::json::parse(R"([[["deep"]],{"a":{"b":[1,2,3]}}])"),
  };
  for (const auto& value : values) {
    Page page;
    page.eval("window._7 = (v) => { window.got = v; };");
    page.eval(callback_script(7, value.dump()));
    EXPECT_EQ(nlohmann::json::parse(page.eval("window.got")), value) << value.dump();
  }
}

TEST(PageScriptTest, RawLineSeparatorsAreEscapedAndAGoneCallbackIsHarmless) {
  EXPECT_EQ(json_for_script("\"a\xE2\x80\xA8"
                            "b\xE2\x80\xA9"
                            "c\xE2\x80\xAA\""),
            "\"a\\u2028b\\u2029c\xE2\x80\xAA\"");
  EXPECT_EQ(json_for_script("\"\xE2\x80\""), "\"\xE2\x80\"");
  Page page;
  page.eval(callback_script(99, "1"));
  page.eval(channel_message_script(99, 0, "1"));
}

TEST(PageScriptTest, CoreInterfacePostsACallAndSettlesItOnce) {
  Page page;
  page.eval(core_page_script());
  page.eval(R"js(
    window.result = null;
    window.__QV__.core.invoke("list_sessions", {a: 1}).then(
        (v) => { window.result = {ok: v}; }, (e) => { window.result = {err: e}; });
    window.second = null;
    window.__QV__.core.invoke("plugin:app|version").then(
        (v) => { window.second = {ok: v}; }, (e) => { window.second = {err: e}; });
  )js");
  auto posted = nlohmann::json::parse(page.eval("posted"));
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["cmd"], "list_sessions");
  EXPECT_EQ(posted[0]["payload"], nlohmann::json({{"a", 1}}));
  EXPECT_EQ(posted[1]["payload"], nlohmann::json::object());
  const auto ok = posted[0]["callback"].get<std::uint32_t>();
  const auto err = posted[1]["error"].get<std::uint32_t>();

  page.eval(callback_script(ok, R"([{"id":"x"}])"));
  page.eval(callback_script(err, R"("Command plugin:app|version not allowed by ACL")"));
  EXPECT_EQ(nlohmann::json::parse(page.eval("window.result")),
            nlohmann::json::parse(R"({"ok":[{"id":"x"}]})"));
  EXPECT_EQ(nlohmann::json::parse(page.eval("window.second")),
            nlohmann::json::parse(R"({"err":"Command plugin:app|version not allowed by ACL"})"));
  // A late second answer to a settled call changes nothing, and the next call reuses the
  // settled call's callbacks.
  page.eval(callback_script(ok, R"("late")"));
  page.eval(callback_script(posted[0]["error"].get<std::uint32_t>(), R"("late")"));
  EXPECT_EQ(nlohmann::json::parse(page.eval("window.result")),
            nlohmann::json::parse(R"({"ok":[{"id":"x"}]})"));
  page.eval(R"js(window.__QV__.core.invoke("again").then((v) => { window.third = v; });)js");
  posted = nlohmann::json::parse(page.eval("posted"));
  ASSERT_EQ(posted.size(), 3u);
  const std::set<std::uint32_t> settled = {
      posted[0]["callback"].get<std::uint32_t>(), posted[0]["error"].get<std::uint32_t>(),
      posted[1]["callback"].get<std::uint32_t>(), posted[1]["error"].get<std::uint32_t>()};
  EXPECT_TRUE(settled.contains(posted[2]["callback"].get<std::uint32_t>()));
  EXPECT_TRUE(settled.contains(posted[2]["error"].get<std::uint32_t>()));
  page.eval(callback_script(posted[2]["callback"].get<std::uint32_t>(), "3"));
  EXPECT_EQ(page.eval("window.third"), "3");
}

TEST(PageScriptTest, CoreChannelDeliversInIndexOrderAndFetchesLargeMessages) {
  Page page;
  page.eval(core_page_script());
  const auto id = std::stoul(page.eval(R"js(
    window.seen = [];
    window.channel = new window.__QV__.core.Channel();
    window.channel.onmessage = (m) => window.seen.push(m);
    window.channel.id
  )js"));
  EXPECT_EQ(
      page.eval("JSON.stringify({onEvent: window.channel})"),
      nlohmann::json(nlohmann::json({{"onEvent", "__qv_channel__:" + std::to_string(id)}}).dump())
          .dump());
  page.eval(channel_message_script(id, 1, R"("second")"));
  EXPECT_EQ(page.eval("window.seen"), "[]");
  page.eval(channel_fetch_script(id, 0));
  auto posted = nlohmann::json::parse(page.eval("posted"));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["cmd"], "plugin:__channel__|fetch");
  EXPECT_EQ(posted[0]["payload"], nlohmann::json({{"channel", id}, {"index", 0}}));
  page.eval(callback_script(posted[0]["callback"].get<std::uint32_t>(), R"({"big":"first"})"));
  page.eval(channel_message_script(id, 2, R"("third")"));
  EXPECT_EQ(nlohmann::json::parse(page.eval("window.seen")),
            nlohmann::json::parse(R"([{"big":"first"},"second","third"])"));
}

TEST(PageScriptTest, ProcessInterfaceUsesTheCoreInvoke) {
  Page page;
  page.eval(process_page_script());  // before the core: installs nothing
  EXPECT_EQ(page.eval("typeof window.__QV__"), "\"undefined\"");
  page.eval(core_page_script());
  page.eval(process_page_script());
  page.eval("window.__QV__.process.relaunch(); window.__QV__.process.exit(3);");
  auto posted = nlohmann::json::parse(page.eval("posted"));
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["cmd"], "plugin:process|restart");
  EXPECT_EQ(posted[1]["cmd"], "plugin:process|exit");
  EXPECT_EQ(posted[1]["payload"], nlohmann::json({{"code", 3}}));
}

}  // namespace
}  // namespace qv_shell::detail
