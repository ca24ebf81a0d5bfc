// The page transport without a display: what a page request turns into, how the gate and the
// routing answer it, and what script reaches the page.
#include "dispatch.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "origin.hpp"
#include "page_script.hpp"
#include "qv_shell/plugins.hpp"
#include "support/fake_app.hpp"

namespace qv_shell::detail {
namespace {

using testing::FakeApp;
using testing::ScriptLog;

constexpr std::string_view kLocal = "qv://localhost/index.html";

std::string resolved(std::string_view json) { return callback_script(1, json); }
std::string rejected(std::string_view text) {
  return callback_script(2, nlohmann::json(std::string(text)).dump());
}

// A plug-in "test": "echo" answers its arguments; "progress" streams its channel argument
// "onEvent" three messages ({"n":0}, {"n":1}, a large one) and then resolves.
class TestPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "test"; }
  bool handle(std::string_view command, Invocation& call, App& app) override {
    if (command == "echo") {
      call.reply.resolve(call.args.dump());
      return true;
    }
    if (command == "progress") {
      auto channel = app.channel(call, call.args.value("onEvent", nlohmann::json()));
      if (!channel) {
        call.reply.reject(channel.error());
        return true;
      }
      (*channel)->send(R"({"n":0})");
      (*channel)->send(R"({"n":1})");
      (*channel)->send(nlohmann::json(std::string(kChannelInlineLimit + 1, 'x')).dump());
      call.reply.resolve_null();
      return true;
    }
    return false;
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    app.port = std::make_shared<PagePort>("main", "main", log.sink());
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(app_plugin());
    plugins.push_back(window_plugin());
    plugins.push_back(std::make_unique<TestPlugin>());
    dispatcher = std::make_unique<Dispatcher>(std::move(plugins), [this](Invocation& call, App&) {
      handled.push_back(call.command);
      if (call.command == "list_sessions") {
        call.reply.resolve("[]");
        return true;
      }
      if (call.command == "fail") {
        call.reply.reject("line one\n\"quoted\" \u00e9");
        return true;
      }
      if (call.command == "broken") {
        call.reply.resolve("{not json");
        return true;
      }
      if (call.command == "throws") throw std::runtime_error("boom");
      if (call.command == "later") {
        later = std::move(call);
        return true;
      }
      return false;
    });
  }

  // Dispatches one request (callback 1, error 2) and returns the scripts it produced so far.
  std::vector<std::string> call(std::string cmd, nlohmann::json payload = nlohmann::json::object(),
                                std::string_view uri = kLocal, std::string window = "main") {
    auto port = std::make_shared<PagePort>(window, window, log.sink());
    if (window == "main") port = app.port;
    PageMessage message{std::move(cmd), 1, 2, std::move(payload)};
    dispatcher->dispatch(invocation_from(std::move(message), port, uri), app, *port);
    return log.scripts();
  }

  FakeApp app;
  ScriptLog log;
  std::unique_ptr<Dispatcher> dispatcher;
  std::vector<std::string> handled;
  std::optional<Invocation> later;
};

TEST(PageMessageTest, ReadsTheRequestOrSaysWhyItCannotBeAnswered) {
  struct Case {
    std::string text;
    bool ok;
    nlohmann::json payload;
  };
  const Case cases[] = {
      {R"({"cmd":"x","callback":1,"error":4294967295,"payload":{"a":1}})", true, {{"a", 1}}},
      {R"({"cmd":"x","callback":1,"error":2})", true, nlohmann::json::object()},
      {R"({"cmd":"x","callback":1,"error":2,"payload":null})", true, nlohmann::json::object()},
      {R"({"cmd":"x","callback":1,"error":2,"payload":[1]})", true, nlohmann::json::array({1})},
      {R"({"cmd":"x","callback":-1,"error":2})", false, {}},
      {R"({"cmd":"x","callback":4294967296,"error":2})", false, {}},
      {R"({"cmd":"x","callback":1.5,"error":2})", false, {}},
      {R"({"cmd":"x","callback":"1","error":2})", false, {}},
      {R"({"cmd":"x","callback":1})", false, {}},
      {R"({"cmd":7,"callback":1,"error":2})", false, {}},
      {R"({"callback":1,"error":2})", false, {}},
      {R"(["cmd"])", false, {}},
      {"not json", false, {}},
  };
  for (const auto& c : cases) {
    auto message = parse_page_message(c.text);
    ASSERT_EQ(message.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(message->payload, c.payload) << c.text;
    }
  }
}

TEST(OriginTest, OnlyTheAppsOwnAddressIsLocal) {
  struct Case {
    std::string_view uri;
    bool local;
    bool navigable;
  };
  const Case cases[] = {
      {"qv://localhost/", true, true},
      {"qv://localhost", true, true},
      {"qv://localhost/index.html?x=1#top", true, true},
      {"qv://localhost?x", true, true},
      {"qv://localhost.evil/", false, true},
      {"qv://localhost:8080/", false, true},
      {"qv://user@localhost/", false, true},
      {"qv://elsewhere/index.html", false, true},
      {"http://localhost/", false, false},
      {"https://olvarn.com/", false, false},
      {"asset://localhost/%2Ftmp%2Fx", false, false},
      {"file:///etc/passwd", false, false},
      {"about:blank", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_for(c.uri).is_local(), c.local) << c.uri;
    EXPECT_EQ(origin_for(c.uri).url, c.uri);
    EXPECT_EQ(navigation_allowed(c.uri), c.navigable) << c.uri;
  }
}

TEST_F(DispatchTest, GateComesFirstThenPluginOrHandler) {
  struct Case {
    std::string cmd;
    std::string_view uri;
    std::string window;
    std::string script;
    bool reaches_handler;
  };
  const Case cases[] = {
      {"list_sessions", kLocal, "main", resolved("[]"), true},
      {"list_sessions", kLocal, "Main", resolved("[]"), true},
      {"list_sessions", "qv://elsewhere/", "main",
       rejected("Command list_sessions not allowed by ACL"), false},
      {"list_sessions", "https://olvarn.com/", "main",
       rejected("Command list_sessions not allowed by ACL"), false},
      {"List_sessions", kLocal, "main", rejected("Command List_sessions not found"), true},
      {" list_sessions", kLocal, "main", rejected("Command  list_sessions not found"), true},
      {"plugin:app|version", kLocal, "main", resolved(R"("0.1.1-beta.8")"), false},
      {"plugin:app|version", kLocal, "Main",
       rejected("Command plugin:app|version not allowed by ACL"), false},
      {"plugin:app|version", "qv://elsewhere/", "main",
       rejected("Command plugin:app|version not allowed by ACL"), false},
      {"plugin:window|close", kLocal, "main",
       rejected("Command plugin:window|close not allowed by ACL"), false},
      {"plugin:nobody|thing", kLocal, "main",
       rejected("Command plugin:nobody|thing not allowed by ACL"), false},
      // Granted, but no plug-in provides it.
      {"plugin:updater|check", kLocal, "main", rejected("Command plugin:updater|check not found"),
       false},
      {"plugin:__channel__|fetch", "https://olvarn.com/", "main",
       rejected("invalid args for command plugin:__channel__|fetch"), false},
  };
  for (const auto& c : cases) {
    handled.clear();
    const auto before = log.scripts().size();
    auto scripts = call(c.cmd, nlohmann::json::object(), c.uri, c.window);
    ASSERT_EQ(scripts.size(), before + 1) << c.cmd << " " << c.uri << " " << c.window;
    EXPECT_EQ(scripts.back(), c.script) << c.cmd << " " << c.uri << " " << c.window;
    EXPECT_EQ(!handled.empty(), c.reaches_handler) << c.cmd << " " << c.uri;
  }
}

TEST_F(DispatchTest, ErrorsAndOddAnswersStillAnswerExactlyOnce) {
  EXPECT_EQ(call("fail").back(), rejected("line one\n\"quoted\" \u00e9"));
  EXPECT_EQ(call("broken").back(), rejected("the command answered with invalid JSON"));
  EXPECT_EQ(call("throws").back(), rejected("Command throws failed unexpectedly"));
  EXPECT_EQ(call("plugin:test|echo", nlohmann::json::array({1})).back(),
            rejected("invalid args for command plugin:test|echo: expected a JSON object"));
  EXPECT_EQ(log.scripts().size(), 4u);
}

TEST_F(DispatchTest, ACallTakenForLaterIsAnsweredOnceFromAnotherThread) {
  EXPECT_TRUE(call("later").empty());
  ASSERT_TRUE(later.has_value());
  std::thread worker([&] {
    later->reply.resolve(R"({"id":"a","n":1})");
    later->reply.reject("too late");
  });
  worker.join();
  EXPECT_EQ(log.scripts(), std::vector<std::string>{resolved(R"({"id":"a","n":1})")});
  later.reset();
  EXPECT_EQ(log.scripts().size(), 1u);
}

TEST_F(DispatchTest, ADroppedCallRejectsRatherThanHang) {
  EXPECT_TRUE(call("later").empty());
  later.reset();
  EXPECT_EQ(log.scripts(), std::vector<std::string>{rejected("command ended without a reply")});
}

TEST_F(DispatchTest, ChannelMessagesArriveInOrderAndLargeOnesAreFetchedOnce) {
  auto scripts = call("plugin:test|progress", {{"onEvent", "__qv_channel__:77"}});
  ASSERT_EQ(scripts.size(), 4u);
  EXPECT_EQ(scripts[0], channel_message_script(77, 0, R"({"n":0})"));
  EXPECT_EQ(scripts[1], channel_message_script(77, 1, R"({"n":1})"));
  EXPECT_EQ(scripts[2], channel_fetch_script(77, 2));
  EXPECT_EQ(scripts[3], resolved("null"));

  const nlohmann::json fetch = {{"channel", 77}, {"index", 2}};
  // Another web view cannot take this page's messages.
  EXPECT_EQ(call("plugin:__channel__|fetch", fetch, kLocal, "other").back(),
            rejected("channel message not found"));
  const std::string large = nlohmann::json(std::string(kChannelInlineLimit + 1, 'x')).dump();
  EXPECT_EQ(call("plugin:__channel__|fetch", fetch).back(), resolved(large));
  EXPECT_EQ(call("plugin:__channel__|fetch", fetch).back(), rejected("channel message not found"));
}

TEST_F(DispatchTest, ChannelArgumentMustBeAChannel) {
  for (auto value :
       {nlohmann::json("__qv_channel__:"), nlohmann::json("__qv_channel__:4294967296"),
        nlohmann::json("__qv_channel__:1x"), nlohmann::json(5), nlohmann::json("77")}) {
    EXPECT_EQ(call("plugin:test|progress", {{"onEvent", value}}).back(), rejected("not a channel"))
        << value.dump();
  }
}

TEST_F(DispatchTest, SendsFromManyThreadsKeepTheirIndexes) {
  auto channel = PagePort::channel(app.port, 5);
  std::latch start(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 50; ++i) channel->send("1");
    });
  }
  for (auto& t : threads) t.join();
  auto scripts = log.scripts();
  ASSERT_EQ(scripts.size(), 200u);
  for (std::uint32_t i = 0; i < 200; ++i) EXPECT_EQ(scripts[i], channel_message_script(5, i, "1"));
}

}  // namespace
}  // namespace qv_shell::detail
