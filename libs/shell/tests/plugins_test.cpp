// The built-in plug-ins and the process plug-in, called as the dispatcher calls them.
#include "qv_shell/plugins.hpp"

#include <gtest/gtest.h>

#include "page_script.hpp"
#include "support/fake_app.hpp"

namespace qv_shell {
namespace {

using testing::FakeApp;
using testing::ProcessEnded;

struct Answer {
  bool ok = false;
  std::string json;
};

struct Call {
  Invocation invocation;
  std::shared_ptr<std::optional<Answer>> answer;
};

Call make_call(std::string command, nlohmann::json args = nlohmann::json::object()) {
  auto answer = std::make_shared<std::optional<Answer>>();
  Reply reply([answer](bool ok, std::string json) { *answer = Answer{ok, std::move(json)}; });
  return Call{Invocation{std::move(command), std::move(args), "main", "main", Origin::local(),
                         std::move(reply)},
              answer};
}

TEST(PluginsTest, AppAnswersThePackageVersionOnly) {
  FakeApp app;
  auto plugin = app_plugin();
  EXPECT_EQ(plugin->name(), "app");
  auto call = make_call("plugin:app|version");
  ASSERT_TRUE(plugin->handle("version", call.invocation, app));
  ASSERT_TRUE(call.answer->has_value());
  EXPECT_TRUE((*call.answer)->ok);
  EXPECT_EQ((*call.answer)->json, R"("0.1.1-beta.8")");
  auto other = make_call("plugin:app|name");
  EXPECT_FALSE(plugin->handle("name", other.invocation, app));
  EXPECT_FALSE(other.answer->has_value());
}

TEST(PluginsTest, WindowCommandsGoToTheCallingWindow) {
  FakeApp app;
  auto window = app.add_window("main");
  auto plugin = window_plugin();
  for (auto [command, expected] : {std::pair{"start_dragging", "start_dragging"},
                                   std::pair{"internal_toggle_maximize", "toggle_maximize"}}) {
    auto call = make_call(std::string("plugin:window|") + command);
    ASSERT_TRUE(plugin->handle(command, call.invocation, app));
    ASSERT_TRUE(call.answer->has_value());
    EXPECT_EQ((*call.answer)->json, "null");
    EXPECT_EQ(window->calls().back(), expected);
  }
  window->fail_with("window main is closed");
  auto failing = make_call("plugin:window|start_dragging");
  ASSERT_TRUE(plugin->handle("start_dragging", failing.invocation, app));
  EXPECT_FALSE((*failing.answer)->ok);
  EXPECT_EQ((*failing.answer)->json, R"("window main is closed")");

  auto close = make_call("plugin:window|close");
  EXPECT_FALSE(plugin->handle("close", close.invocation, app));
  EXPECT_EQ(window->calls().size(), 3u);
}

TEST(PluginsTest, ProcessExitTakesA32BitCodeAndRestartReexecutes) {
  FakeApp app;
  auto plugin = process_plugin();
  EXPECT_FALSE(plugin->page_script().empty());

  auto exit_call = make_call("plugin:process|exit", {{"code", -3}});
  try {
    plugin->handle("exit", exit_call.invocation, app);
    FAIL() << "exit returned";
  } catch (const ProcessEnded& ended) {
    EXPECT_FALSE(ended.restart);
    EXPECT_EQ(ended.code, -3);
  }
  auto restart_call = make_call("plugin:process|restart");
  try {
    plugin->handle("restart", restart_call.invocation, app);
    FAIL() << "restart returned";
  } catch (const ProcessEnded& ended) {
    EXPECT_TRUE(ended.restart);
  }

  struct Case {
    nlohmann::json args;
    std::string error;
  };
  const Case refused[] = {
      {nlohmann::json::object(),
       "invalid args `code` for command `exit`: missing required key code"},
      {{{"code", "0"}}, "invalid args `code` for command `exit`: expected a 32-bit integer"},
      {{{"code", 2147483648LL}},
       "invalid args `code` for command `exit`: expected a 32-bit integer"},
      {{{"code", -2147483649LL}},
       "invalid args `code` for command `exit`: expected a 32-bit integer"},
      {{{"code", 1.5}}, "invalid args `code` for command `exit`: expected a 32-bit integer"},
  };
  for (const auto& c : refused) {
    auto call = make_call("plugin:process|exit", c.args);
    ASSERT_TRUE(plugin->handle("exit", call.invocation, app)) << c.args.dump();
    ASSERT_TRUE(call.answer->has_value());
    EXPECT_FALSE((*call.answer)->ok);
    EXPECT_EQ(nlohmann::json::parse((*call.answer)->json), c.error);
  }
}

}  // namespace
}  // namespace qv_shell
