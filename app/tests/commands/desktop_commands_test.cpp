// The window, theme, link, permission and application-information commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <limits>

#include "qv_platform/url_handler.hpp"
#include "test_app.hpp"

namespace quen_lo_app_lib::commands::testing {
namespace {

using nlohmann::json;
using qv_platform::testing::FakeDesktop;

class DesktopCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    manage_state();
    manage_services();
  }
};

TEST_F(DesktopCommandsTest, CloseAndResizeActOnTheCallingWindow) {
  auto& window = *app_.main_window();
  EXPECT_EQ(invoke(app_, "close_window").json, "null");
  window.set_work_area(qv_shell::LogicalSize{1920, 1050});
  EXPECT_EQ(invoke(app_, "resize_window", {{"width", 380}, {"height", 512.25}}).json, "null");
  EXPECT_EQ(window.requests(), (std::vector<std::string>{"close", "set_size 380x512.25"}));

  window.fail_requests("window main is gone");
  EXPECT_EQ(invoke(app_, "close_window").error(), "window main is gone");
  EXPECT_EQ(invoke(app_, "resize_window", {{"width", 1}, {"height", 1}}).error(),
            "window main is gone");
}

TEST_F(DesktopCommandsTest, ResizeRefusesImpossibleSizesAndClampsToTheWorkArea) {
  auto& window = *app_.main_window();
  struct Refused {
    json width;
    json height;
    const char* error;
  };
  const Refused refused[] = {
      {0, 300, "refusing window size 0x300: width and height must be finite and above 0"},
      {400, -1, "refusing window size 400x-1: width and height must be finite and above 0"},
      {-0.0, 10, "refusing window size -0x10: width and height must be finite and above 0"},
      // Not from the page's JSON text, which has no such numbers, but a JSON value may hold them.
      {std::numeric_limits<double>::infinity(), 10,
       "refusing window size infx10: width and height must be finite and above 0"},
      {10, std::numeric_limits<double>::quiet_NaN(),
       "refusing window size 10xnan: width and height must be finite and above 0"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(invoke(app_, "resize_window", {{"width", r.width}, {"height", r.height}}).error(),
              r.error);
  }
  EXPECT_TRUE(window.requests().empty());

  window.set_work_area(qv_shell::LogicalSize{1440, 875});
  ASSERT_TRUE(invoke(app_, "resize_window", {{"width", 1e9}, {"height", 600}}).ok);
  ASSERT_TRUE(invoke(app_, "resize_window", {{"width", 0.5}, {"height", 2000}}).ok);
  window.set_work_area(std::nullopt);  // unknown: a bound no window system refuses
  ASSERT_TRUE(invoke(app_, "resize_window", {{"width", 1e300}, {"height", 1e300}}).ok);
  EXPECT_EQ(window.requests(), (std::vector<std::string>{"set_size 1440x600", "set_size 0.5x875",
                                                         "set_size 16384x16384"}));
}

TEST_F(DesktopCommandsTest, ThemesAreKeptInTheStore) {
  EXPECT_EQ(invoke(app_, "get_theme").json, "null");
  EXPECT_EQ(invoke(app_, "set_theme", {{"theme", "cream"}}).json, "null");
  EXPECT_EQ(invoke(app_, "get_theme").json, R"("cream")");
  for (const char* theme : {"dark", "white"}) {
    EXPECT_TRUE(invoke(app_, "set_theme", {{"theme", theme}}).ok) << theme;
  }
  for (const char* wrong : {"Dark", " dark", "dark ", "", "blue"}) {
    EXPECT_EQ(invoke(app_, "set_theme", {{"theme", wrong}}).error(),
              std::string("unknown theme: ") + wrong);
  }
  EXPECT_EQ(invoke(app_, "get_theme").json, R"("white")");

  // Whatever else sits under the key is answered as it is.
  ASSERT_TRUE(open_store().set_setting("ui.theme", "solarized").has_value());
  EXPECT_EQ(invoke(app_, "get_theme").json, R"("solarized")");
  exec_sql(db_path_, "UPDATE settings SET value = '42' WHERE key = 'ui.theme'");
  EXPECT_TRUE(invoke(app_, "get_theme").error().starts_with("serialization error: "));
}

TEST_F(DesktopCommandsTest, OpenUrlHandsOnlyNormalisedWebAddressesToTheHandler) {
  struct Case {
    const char* url;
    const char* opened;  // nullptr: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"https://olvarn.com/legal/terms-of-service", "https://olvarn.com/legal/terms-of-service",
       nullptr},
      {"HTTPS://Olvarn.COM", "https://olvarn.com/", nullptr},
      {"http://EXAMPLE.com:80/a/../b?Q=1#F", "http://example.com/b?Q=1#F", nullptr},
      {"https://example.com:8443", "https://example.com:8443/", nullptr},
      {"  https://example.com/x\t\n  ", "https://example.com/x", nullptr},
      {"https:example.com", "https://example.com/", nullptr},
      {"https:\\\\example.com\\a\\b?c\\d", "https://example.com/a/b?c\\d", nullptr},
      {"http://user:pw@Host.example/", "http://user:pw@host.example/", nullptr},
      {"http://[::1]:8080", "http://[::1]:8080/", nullptr},
      {"example.com", nullptr, "invalid url"},
      {"", nullptr, "invalid url"},
      {"/relative/path", nullptr, "invalid url"},
      {"1http://example.com", nullptr, "invalid url"},
      {"https://", nullptr, "invalid url"},
      {"https://exa mple.com/", nullptr, "invalid url"},
      {"https://example.com:99999/", nullptr, "invalid url"},
      {"file:///etc/passwd", nullptr, "refusing to open non-web URL scheme: file"},
      {"mailto:someone@example.com", nullptr, "refusing to open non-web URL scheme: mailto"},
      {"JavaScript:alert(1)", nullptr, "refusing to open non-web URL scheme: javascript"},
      {"-https://example.com", nullptr, "invalid url"},
      // Read as a browser reads them: encoded where the text is not a URL's, hosts in IDNA
      // and IPv4 forms, nothing cut or dropped.
      {"https://example.com/a b?c d#e f", "https://example.com/a%20b?c%20d#e%20f", nullptr},
      {"https://example.com/`{x}`<\">", "https://example.com/%60%7Bx%7D%60%3C%22%3E", nullptr},
      {"http://b\u00fccher.example/caf\u00e9", "http://xn--bcher-kva.example/caf%C3%A9", nullptr},
      {"http://0x/", "http://0.0.0.0/", nullptr},
      {"http://0x7f.1/", "http://127.0.0.1/", nullptr},
      {"https://example.com/?#", "https://example.com/?#", nullptr},
      {"http://08/", nullptr, "invalid url"},
      {"http://%25/", nullptr, "invalid url"},
      {"ws:", nullptr, "invalid url"},
      {"ws://example.com/", nullptr, "refusing to open non-web URL scheme: ws"},
  };
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    const Answer a = invoke(app_, "open_url", {{"url", c.url}});
    if (c.opened != nullptr) {
      EXPECT_EQ(a.json, "null") << c.url;
      expected_opened.emplace_back(c.opened);
    } else {
      EXPECT_EQ(a.error(), c.error) << c.url;
    }
  }
  // Text after a NUL is part of the address, not cut off.
  using namespace std::string_literals;
  EXPECT_EQ(invoke(app_, "open_url", {{"url", "https://example.com/a\0b"s}}).json, "null");
  expected_opened.emplace_back("https://example.com/a%00b");
  EXPECT_EQ(url_handler_->opened(), expected_opened);

  url_handler_->fail_with("xdg-open exited with status 3");
  EXPECT_EQ(invoke(app_, "open_url", {{"url", "https://example.com"}}).error(),
            "xdg-open exited with status 3");
}

TEST_F(DesktopCommandsTest, AHandlerThatNeverExitsDoesNotHoldUpTheMainThread) {
  // The system's kind of handler, running a program that outlives its bounded wait.
  const auto program = tmp_.path() / "stuck-handler";
  const auto pid_file = tmp_.path() / "stuck-handler.pid";
  std::ofstream(program) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 30\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto services = std::make_shared<Services>();
  services->url_handler = qv_platform::make_spawn_url_handler(program.string(), 200);
  TestApp app;
  app.manage(state_);
  app.manage(services);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke(app, "open_url", {{"url", "https://example.com"}}).json, "null");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));

  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
}

TEST_F(DesktopCommandsTest, PermissionStatusOnlyReads) {
  desktop_->set_screen_capture_granted(false);
  desktop_->set_accessibility_trusted(false);
  desktop_->set_microphone_status(qv_platform::AuthorizationStatus::kDenied);
  EXPECT_EQ(invoke(app_, "permission_status").json,
            R"({"screen_recording":false,"accessibility":false,"microphone":false})");

  desktop_->set_screen_capture_granted(true);
  desktop_->set_accessibility_trusted(true);
  desktop_->set_microphone_status(qv_platform::AuthorizationStatus::kAuthorized);
  EXPECT_EQ(invoke(app_, "permission_status").json,
            R"({"screen_recording":true,"accessibility":true,"microphone":true})");
  desktop_->fail(FakeDesktop::Fault::kCaptureDeviceClass);
  EXPECT_EQ(invoke(app_, "permission_status").value()["microphone"], false);

  EXPECT_EQ(desktop_->screen_capture_requests(), 0u);
  EXPECT_EQ(desktop_->accessibility_prompts(), 0u);
  EXPECT_EQ(desktop_->microphone_requests(), 0u);
}

TEST_F(DesktopCommandsTest, RequestPermissionAsksForTheKindAndReturnsAtOnce) {
  desktop_->set_screen_capture_request_answer(false);
  desktop_->set_accessibility_trusted(false);
  EXPECT_EQ(invoke(app_, "request_permission", {{"kind", "screen"}}).json, "null");
  EXPECT_EQ(invoke(app_, "request_permission", {{"kind", "accessibility"}}).json, "null");
  EXPECT_EQ(invoke(app_, "request_permission", {{"kind", "microphone"}}).json, "null");
  EXPECT_EQ(desktop_->screen_capture_requests(), 1u);
  EXPECT_EQ(desktop_->accessibility_prompts(), 1u);
  EXPECT_EQ(desktop_->microphone_requests(), 1u);

  for (const char* kind : {"screen_recording", "Screen", "screen ", "", "camera"}) {
    EXPECT_EQ(invoke(app_, "request_permission", {{"kind", kind}}).error(),
              std::string("unknown permission kind: ") + kind);
    EXPECT_EQ(invoke(app_, "open_permission_settings", {{"kind", kind}}).error(),
              std::string("unknown permission kind: ") + kind);
  }
  EXPECT_EQ(desktop_->screen_capture_requests(), 1u);
  EXPECT_TRUE(url_handler_->opened().empty());
}

TEST_F(DesktopCommandsTest, OpenPermissionSettingsOpensTheDesktopsPageForTheKind) {
  // The fake desktop answers as macOS does: the kind's privacy pane of System Settings.
  for (const char* kind : {"screen", "accessibility", "microphone"}) {
    EXPECT_EQ(invoke(app_, "open_permission_settings", {{"kind", kind}}).json, "null");
  }
  EXPECT_EQ(url_handler_->opened(),
            (std::vector<std::string>{
                "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
                "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
                "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"}));

  url_handler_->fail_with("xdg-open exited with status 4");
  EXPECT_EQ(invoke(app_, "open_permission_settings", {{"kind", "screen"}}).error(),
            "could not open System Settings: xdg-open exited with status 4");

  // A desktop without such a page (Linux, which withholds nothing) opens nothing and says so.
  desktop_->set_permission_settings_address(qv_platform::PermissionKind::kAccessibility,
                                            std::nullopt);
  EXPECT_EQ(invoke(app_, "open_permission_settings", {{"kind", "accessibility"}}).error(),
            "could not open System Settings: this desktop has no settings page for the "
            "accessibility permission");
  EXPECT_EQ(url_handler_->opened().size(), 4u);  // the three panes and the failed attempt

  // Whatever address the desktop names is what the handler is given.
  desktop_->set_permission_settings_address(qv_platform::PermissionKind::kMicrophone,
                                            "settings://privacy/microphone");
  url_handler_->fail_with(std::nullopt);
  EXPECT_EQ(invoke(app_, "open_permission_settings", {{"kind", "microphone"}}).json, "null");
  EXPECT_EQ(url_handler_->opened().back(), "settings://privacy/microphone");
}

TEST_F(DesktopCommandsTest, AppInfoIsFixed) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(invoke(app_, "app_info").json, R"({"name":"Olvarn","version":"0.0.0"})");
  }
}

}  // namespace
}  // namespace quen_lo_app_lib::commands::testing
