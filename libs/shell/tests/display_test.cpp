// The shell end to end on a real display (Xvfb, see with_display.sh): the GTK window and the
// WebKit web view on test pages served through the `qv` scheme, calling commands through the
// invoke transport. A page reports by setting its title to "done:<json>" (or "ready" when it
// waits for input from the test); the test then looks at the window and closes it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "gtk/gtk_shell.hpp"
#include "qv_shell/plugins.hpp"
#include "qv_shell/shell.hpp"
#include "qv_support/testing/temp_dir.hpp"
#include "support/test_context.hpp"

namespace qv_shell {
namespace {

// The application's policy; the assets complete it with "script-src 'self'".
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; media-src 'self' asset: http://asset.localhost";

std::string page(std::string_view body) {
  return std::string(R"(<!doctype html><html lang="en"><head><meta charset="UTF-8">
<script>window.inlineRan = true;</script>
<script type="module" crossorigin src="/app.js"></script></head>
<body style="margin:0;background:rgba(40,90,200,0.9);font:16px sans-serif">)") +
         std::string(body) + "</body></html>";
}

using Pages = std::map<std::string, std::string>;

Pages pages(std::string_view body, std::string script) {
  return {{"/index.html", page(body)}, {"/app.js", std::move(script)}};
}

Context display_context(const Pages& files, std::string_view policy = kPolicy) {
  Context context;
  context.config.product_name = "Olvarn";
  context.config.version = "0.1.1-beta.8";
  context.config.identifier = "com.olvarn.quenlo.test";
  context.config.global_page_scripts = true;
  context.config.security.csp = std::string(kPolicy);
  context.config.security.asset_scope = {"$APPDATA/sessions/**"};
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Olvarn";
  window.width = 400;
  window.height = 676;
  window.resizable = false;
  window.decorations = false;
  window.transparent = true;
  window.shadow = false;
  context.config.windows.push_back(window);
  context.permissions = testing::test_permission_table();
  context.assets = testing::test_assets(files, std::string(policy));
  return context;
}

// Runs a command line (the test's own fixed texts) and returns its exit status.
int run_command(const std::string& command) { return std::system(command.c_str()); }

struct Outcome {
  std::expected<void, std::string> run;
  nlohmann::json page;  // what the page reported with "done:"
  std::vector<WindowEventKind> events;
  std::vector<std::string> notes;  // what on_ready / on_done recorded
};

// One shell run: serves `assets`, calls `on_ready` on the main thread when the page's title
// becomes "ready", stores the page's "done:" report, calls `on_done` with it on the main thread
// and closes the window. A run that takes longer than `limit` is closed and fails the test.
class ShellRun {
 public:
  using Step = std::function<void(App&, Outcome&)>;

  Outcome go(Builder builder, const Pages& files, Step on_ready = {}, Step on_done = {},
             std::string_view policy = kPolicy,
             std::chrono::seconds limit = std::chrono::seconds(40)) {
    state_ = std::make_shared<State>();
    state_->on_ready = std::move(on_ready);
    state_->on_done = std::move(on_done);
    std::thread watchdog([state = state_, limit] {
      std::unique_lock lock(state->mutex);
      if (state->finished_cv.wait_for(lock, limit, [&] { return state->finished; })) return;
      state->timed_out = true;
      // Through GLib alone: the app may be gone by the time this runs.
      auto* hold = new std::shared_ptr<State>(state);
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto& s = *static_cast<std::shared_ptr<State>*>(data);
            if (!s->finished && s->window != nullptr) gtk_window_close(s->window);
            return G_SOURCE_REMOVE;
          },
          hold, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
      // A loop that does not even end on the close is stuck: end the process rather than hang.
      if (!state->finished_cv.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return state->finished; })) {
        std::fprintf(stderr, "the shell did not end after its window was closed\n");
        std::_Exit(1);
      }
    });
    builder
        .setup([state = state_](App& app) -> std::expected<void, std::string> {
          state->app = &app;
          state->window = gtk::gtk_window_of(app, "main");
          WebKitWebView* view = gtk::web_view_of(app, "main");
          if (view == nullptr || state->window == nullptr) {
            return std::unexpected(std::string("no main window"));
          }
          g_signal_connect(view, "notify::title", G_CALLBACK(&ShellRun::on_title), state.get());
          return {};
        })
        .on_window_event([state = state_](App&, Window& window, const WindowEvent& event) {
          EXPECT_EQ(window.label(), "main");
          state->outcome.events.push_back(event.kind);
        });
    state_->outcome.run = std::move(builder).run(display_context(files, policy));
    {
      std::lock_guard lock(state_->mutex);
      state_->finished = true;
    }
    state_->finished_cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(state_->timed_out) << "the page did not finish in time";
    return std::move(state_->outcome);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    bool timed_out = false;
    App* app = nullptr;
    GtkWindow* window = nullptr;
    Step on_ready;
    Step on_done;
    Outcome outcome;
  };

  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* state = static_cast<State*>(data);
    const char* title = webkit_web_view_get_title(view);
    const std::string_view text = title != nullptr ? title : "";
    if (text == "ready" && state->on_ready) {
      state->on_ready(*state->app, state->outcome);
    } else if (text.starts_with("done:")) {
      state->outcome.page = nlohmann::json::parse(text.substr(5), nullptr, false);
      if (state->on_done) state->on_done(*state->app, state->outcome);
      (void)state->app->window("main")->close();
    }
  }

  std::shared_ptr<State> state_;
};

// A program command handler for the test pages.
bool test_handler(Invocation& call, App& app) {
  if (call.command == "echo_program") {
    call.reply.resolve(call.args.dump());
    return true;
  }
  if (call.command == "slow") {
    // Answered from a pool thread after the handler has returned.
    app.spawn([reply = std::make_shared<Reply>(std::move(call.reply))] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reply->resolve(R"({"from":"worker"})");
    });
    return true;
  }
  if (call.command == "resize") {
    auto resized = app.window(call.window_label)->set_size({320, 200});
    if (resized) {
      call.reply.resolve_null();
    } else {
      call.reply.reject(resized.error());
    }
    return true;
  }
  return false;
}

// "progress": three channel messages from a pool thread (the last above the inline limit),
// then the reply.
class ProgressPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "test"; }
  bool handle(std::string_view command, Invocation& call, App& app) override {
    if (command != "progress") return false;
    auto channel = app.channel(call, call.args.value("onEvent", nlohmann::json()));
    if (!channel) {
      call.reply.reject(channel.error());
      return true;
    }
    app.spawn([channel = *channel, reply = std::make_shared<Reply>(std::move(call.reply))] {
      channel->send(R"({"event":"Started","data":{"contentLength":20000}})");
      channel->send(R"({"event":"Progress","data":{"chunkLength":10000}})");
      channel->send(nlohmann::json(std::string(20000, 'z')).dump());
      reply->resolve_null();
    });
    return true;
  }
};

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_DATA_HOME", data.path().c_str(), 1); }
  qv_support::testing::TempDir data;
};

TEST_F(DisplayTest, LocalPageCallsCommandsAndTheWindowIsTheManifestsFramelessOne) {
  const std::string script = R"js(
    const qv = window.__QV__.core;
    const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
    const r = {};
    r.inlineRan = window.inlineRan === true;
    r.opaque = window.__qvOpaqueWindow === true;
    r.version = await settle(qv.invoke("plugin:app|version"));
    r.program = await settle(qv.invoke("echo_program", { a: 1, text: "\u2028</script>" }));
    r.worker = await settle(qv.invoke("slow"));
    r.unknown = await settle(qv.invoke("nope"));
    r.closeDenied = await settle(qv.invoke("plugin:window|close"));
    r.noUpdater = await settle(qv.invoke("plugin:updater|check"));
    r.size = [window.innerWidth, window.innerHeight];
    r.resize = await settle(qv.invoke("resize"));
    await new Promise((done) => setTimeout(done, 400));
    r.resized = [window.innerWidth, window.innerHeight];
    document.title = "done:" + JSON.stringify(r);
  )js";
  Builder builder;
  builder.invoke_handler(test_handler);
  const std::string shot = std::string(QV_ARTEFACT_DIR) + "/shell-window.png";
  bool composited = false;
  auto outcome = ShellRun().go(
      std::move(builder), pages("<h1 style='color:white;margin:16px'>Quen-lo shell</h1>", script),
      {}, [&](App& app, Outcome& out) {
        GtkWindow* window = gtk::gtk_window_of(app, "main");
        out.notes.push_back(gtk_window_get_decorated(window) ? "decorated" : "frameless");
        out.notes.push_back(gtk_window_get_resizable(window) ? "resizable" : "fixed");
        // A transparent window has an alpha channel only where a compositing manager blends
        // it; otherwise it is opaque and tells its page so.
        const bool rgba = gdk_visual_get_depth(gtk_widget_get_visual(GTK_WIDGET(window))) == 32;
        composited = gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window)));
        out.notes.push_back(rgba == composited ? "visual as composited"
                                               : "visual not as composited");
        out.notes.push_back(run_command("import -window root '" + shot + "'") == 0 ? "shot"
                                                                                   : "no shot");
      });
  ASSERT_TRUE(outcome.run.has_value()) << outcome.run.error();
  const auto& r = outcome.page;
  EXPECT_EQ(r["inlineRan"], false) << "the policy header did not reach the page";
  EXPECT_EQ(r["opaque"], !composited);
  EXPECT_EQ(r["version"], nlohmann::json({{"ok", "0.1.1-beta.8"}}));
  EXPECT_EQ(r["program"], nlohmann::json({{"ok", {{"a", 1}, {"text", "\u2028</script>"}}}}));
  EXPECT_EQ(r["worker"], nlohmann::json({{"ok", {{"from", "worker"}}}}));
  EXPECT_EQ(r["unknown"], nlohmann::json({{"err", "Command nope not found"}}));
  EXPECT_EQ(r["closeDenied"],
            nlohmann::json({{"err", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_EQ(r["noUpdater"], nlohmann::json({{"err", "Command plugin:updater|check not found"}}));
  EXPECT_EQ(r["size"], nlohmann::json({400, 676}));
  EXPECT_EQ(r["resize"], nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(r["resized"], nlohmann::json({320, 200}));
  EXPECT_EQ(outcome.notes,
            (std::vector<std::string>{"frameless", "fixed", "visual as composited", "shot"}));
  // The close is reported, not vetoed, and the window is destroyed once.
  ASSERT_GE(outcome.events.size(), 2u);
  EXPECT_EQ(outcome.events[outcome.events.size() - 2], WindowEventKind::kCloseRequested);
  EXPECT_EQ(outcome.events.back(), WindowEventKind::kDestroyed);
  EXPECT_EQ(std::count(outcome.events.begin(), outcome.events.end(), WindowEventKind::kDestroyed),
            1);
}

TEST_F(DisplayTest, AnOpaqueWindowShowsThePagesThemeColourWhereThePageIsTransparent) {
  const std::string script = R"js(
    document.documentElement.style.background = "transparent";
    document.body.style.background = "transparent";
    const meta = document.createElement("meta");
    meta.name = "theme-color";
    meta.content = "#0a141e";
    document.head.appendChild(meta);
    document.title = "ready";
  )js";
  // The window is looked at from the main loop until it shows the colour (or 10 s passed),
  // then the page is told to finish.
  struct Look {
    GtkWidget* window;
    WebKitWebView* view;
    Outcome* out;
    std::chrono::steady_clock::time_point until;
  };
  static constexpr std::string_view kWanted = "#0a141e";
  bool composited = false;
  auto outcome = ShellRun().go(Builder(), pages("", script), [&](App& app, Outcome& out) {
    GtkWidget* window = GTK_WIDGET(gtk::gtk_window_of(app, "main"));
    composited = gdk_screen_is_composited(gtk_widget_get_screen(window));
    auto* look = new Look{window, gtk::web_view_of(app, "main"), &out,
                          std::chrono::steady_clock::now() + std::chrono::seconds(10)};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer data) -> gboolean {
          auto& l = *static_cast<Look*>(data);
          std::string seen = "no pixel";
          if (GdkPixbuf* pixel =
                  gdk_pixbuf_get_from_window(gtk_widget_get_window(l.window), 10, 10, 1, 1)) {
            const guchar* rgb = gdk_pixbuf_get_pixels(pixel);
            seen = fmt::format("#{:02x}{:02x}{:02x}", rgb[0], rgb[1], rgb[2]);
            g_object_unref(pixel);
          }
          if (seen != kWanted && std::chrono::steady_clock::now() < l.until) {
            return G_SOURCE_CONTINUE;
          }
          l.out->notes.push_back(seen);
          webkit_web_view_evaluate_javascript(l.view, "document.title = 'done:{}'", -1, nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        look, [](gpointer data) { delete static_cast<Look*>(data); });
  });
  ASSERT_TRUE(outcome.run.has_value()) << outcome.run.error();
  ASSERT_EQ(outcome.notes.size(), 1u);
  if (composited) GTEST_SKIP() << "a composited screen shows the desktop through the window";
  EXPECT_EQ(outcome.notes[0], kWanted);
}

TEST_F(DisplayTest, AChannelStreamsInOrderFromAWorkerThreadIncludingAFetchedMessage) {
  const std::string script = R"js(
    const qv = window.__QV__.core;
    const seen = [];
    const channel = new qv.Channel();
    channel.onmessage = (m) => seen.push(typeof m === "string" ? m.length : m.event);
    const r = {};
    r.reply = await qv.invoke("plugin:test|progress", { onEvent: channel }).then((ok) => ({ ok }), (err) => ({ err }));
    for (let i = 0; i < 100 && seen.length < 3; i++) await new Promise((d) => setTimeout(d, 20));
    r.seen = seen;
    document.title = "done:" + JSON.stringify(r);
  )js";
  Builder builder;
  builder.plugin(std::make_unique<ProgressPlugin>());
  auto outcome = ShellRun().go(std::move(builder), pages("", script));
  ASSERT_TRUE(outcome.run.has_value()) << outcome.run.error();
  EXPECT_EQ(outcome.page["reply"], nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(outcome.page["seen"], nlohmann::json({"Started", "Progress", 20000}));
}

TEST_F(DisplayTest, APageThatLeftTheAppsAddressIsRemoteAndOtherNavigationsAreRefused) {
  // The same page is served under any host; only qv://localhost is the application's own.
  const std::string script = R"js(
    const qv = window.__QV__.core;
    const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
    if (location.host === "localhost") {
      location.href = "https://olvarn.com/";
      await new Promise((d) => setTimeout(d, 500));
      sessionStorage.setItem("stayed", location.href);
      location.href = "qv://elsewhere/remote.html";
    } else {
      const r = { stayed: sessionStorage.getItem("stayed"), at: location.href };
      r.program = await settle(qv.invoke("echo_program", {}));
      r.version = await settle(qv.invoke("plugin:app|version"));
      r.fetch = await settle(qv.invoke("plugin:__channel__|fetch", { channel: 1, index: 0 }));
      document.title = "done:" + JSON.stringify(r);
    }
  )js";
  Builder builder;
  builder.invoke_handler(test_handler);
  auto outcome = ShellRun().go(std::move(builder), pages("", script));
  ASSERT_TRUE(outcome.run.has_value()) << outcome.run.error();
  const auto& r = outcome.page;
  EXPECT_EQ(r["at"], "qv://elsewhere/remote.html");
  EXPECT_EQ(r["program"], nlohmann::json({{"err", "Command echo_program not allowed by ACL"}}));
  EXPECT_EQ(r["version"],
            nlohmann::json({{"err", "Command plugin:app|version not allowed by ACL"}}));
  EXPECT_EQ(r["fetch"], nlohmann::json({{"err", "channel message not found"}}));
}

// The header carries the drag-region marker; its child span does not.
constexpr std::string_view kDragBody =
    R"(<div id="header" data-qv-drag-region style="height:60px;background:#123">)"
    R"(<span id="logo" style="display:inline-block;width:60px;height:60px;background:#c33">Q</span>)"
    R"(</div>)";
constexpr std::string_view kDragScript = R"js(
  window.addEventListener("load", () => { document.title = "ready"; });

)js";

// The screen position of the window's content.
std::pair<int, int> origin_of(App& app) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk::gtk_window_of(app, "main")));
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  return {x, y};
}

TEST_F(DisplayTest, PressingOnTheDragRegionMovesTheWindow) {
  std::pair<int, int> before{};
  std::pair<int, int> after{};
  Builder builder;
  auto outcome = ShellRun().go(
      std::move(builder), pages(kDragBody, std::string(kDragScript)), [&](App& app, Outcome&) {
        before = origin_of(app);
        const int x = before.first + 300;
        const int y = before.second + 30;
        app.spawn([&app, x, y, &after] {
          run_command(
              fmt::format("xdotool mousemove {} {} mousedown 1 sleep 0.4 mousemove {} {} "
                          "sleep 0.2 mousemove {} {} sleep 0.3 mouseup 1 sleep 0.3",
                          x, y, x + 30, y + 20, x + 60, y + 40));
          app.run_on_main([&app, &after] {
            after = origin_of(app);
            (void)app.window("main")->close();
          });
        });
      });
  ASSERT_TRUE(outcome.run.has_value()) << outcome.run.error();
  EXPECT_EQ(after.first - before.first, 60);
  EXPECT_EQ(after.second - before.second, 40);
}

// Stands in for the window plug-in and records what the drag-region script asked for.
class RecordingWindowPlugin final : public Plugin {
 public:
  explicit RecordingWindowPlugin(std::shared_ptr<std::vector<std::string>> calls)
      : calls_(std::move(calls)) {}
  std::string_view name() const override { return "window"; }
  bool handle(std::string_view command, Invocation& call, App&) override {
    calls_->emplace_back(command);
    call.reply.resolve_null();
    return true;
  }

 private:
  std::shared_ptr<std::vector<std::string>> calls_;
};

TEST_F(DisplayTest, DragRegionScriptActsOnMarkedElementsOnlyAndDoubleClickToggles) {
  auto calls = std::make_shared<std::vector<std::string>>();
  Builder builder;
  builder.plugin(std::make_unique<RecordingWindowPlugin>(calls));
  auto outcome = ShellRun().go(
      std::move(builder), pages(kDragBody, std::string(kDragScript)), [&](App& app, Outcome&) {
        const auto [x, y] = origin_of(app);
        app.spawn([&app, x, y] {
          // A click on the logo (an unmarked child), then a double click on the header.
          run_command(
              fmt::format("xdotool mousemove {} {} click 1 sleep 0.5 mousemove {} {} "
                          "click --repeat 2 --delay 100 1 sleep 0.5",
                          x + 20, y + 20, x + 300, y + 30));
          app.run_on_main([&app] { (void)app.window("main")->close(); });
        });
      });
  ASSERT_TRUE(outcome.run.has_value()) << outcome.run.error();
  EXPECT_EQ(*calls, (std::vector<std::string>{"start_dragging", "internal_toggle_maximize"}));
}

// A 1 x 1 PNG.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
    0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::string percent_encoded(const std::filesystem::path& path) {
  std::string out;
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

TEST_F(DisplayTest, TheAssetProtocolServesFilesBelowSessionsButNotTheDatabaseBesideThem) {
  const auto app_data = std::filesystem::path(data.path()) / "com.olvarn.quenlo.test";
  const auto frame = app_data / "sessions" / "s1" / "frame.png";
  std::filesystem::create_directories(frame.parent_path());
  for (const auto& file : {frame, app_data / "quen-lo.db"}) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  }
  std::filesystem::create_symlink(app_data / "quen-lo.db", frame.parent_path() / "link.png");
  auto url = [](const std::filesystem::path& file) {
    return "asset://localhost/" + percent_encoded(file);
  };
  const std::string script =
      fmt::format(R"js(
    const load = (src) => new Promise((done) => {{
      const img = new Image();
      img.onload = () => done(img.naturalWidth);
      img.onerror = () => done("error");
      img.src = src;
    }});
    const r = {{}};
    r.frame = await load("{}");
    r.database = await load("{}");
    r.link = await load("{}");
    r.escape = await load("{}");
    document.title = "done:" + JSON.stringify(r);
  )js",
                  url(frame), url(app_data / "quen-lo.db"), url(frame.parent_path() / "link.png"),
                  url(frame.parent_path() / ".." / ".." / "quen-lo.db"));
  // The page's own policy lets images come from the asset protocol.
  auto outcome = ShellRun().go(Builder(), pages("", script), {}, {},
                               "default-src 'self'; img-src 'self' asset:");
  ASSERT_TRUE(outcome.run.has_value()) << outcome.run.error();
  EXPECT_EQ(outcome.page, nlohmann::json::parse(
                              R"({"frame":1,"database":"error","link":"error","escape":"error"})"));
}

TEST_F(DisplayTest, SetUpFailureEndsTheRunWithItsText) {
  Builder builder;
  bool destroyed = false;
  builder.setup([](App&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("sqlite error: unable to open database file"));
  });
  builder.on_window_event([&](App&, Window&, const WindowEvent& event) {
    if (event.kind == WindowEventKind::kDestroyed) destroyed = true;
  });
  auto result = std::move(builder).run(display_context(pages("", "")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "sqlite error: unable to open database file");
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace qv_shell
