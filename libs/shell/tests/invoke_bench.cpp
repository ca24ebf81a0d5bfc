// Sequential invoke round trips from the page: each call waits for the previous one's answer,
// through the whole transport (message handler, gate, routing, the reply evaluated as script).
// Run on a display:
//   libs/shell/tests/with_display.sh build/default/libs/shell/qv_shell_invoke_bench [calls]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtk/gtk_shell.hpp"
#include "qv_shell/shell.hpp"
#include "support/test_context.hpp"

namespace {

using namespace qv_shell;

std::string page_script(int calls) {
  return R"js(
    const qv = window.__QV__.core;
    const calls = )js" +
         std::to_string(calls) + R"js(;
    const call = (cmd, args) => qv.invoke(cmd, args).catch(() => null);
    const rate = async (cmd, args) => {
      for (let i = 0; i < 200; i++) await call(cmd, args);  // warm-up
      const start = performance.now();
      for (let i = 0; i < calls; i++) await call(cmd, args);
      return Math.round(calls / ((performance.now() - start) / 1000));
    };
    const r = {};
    r.program = await rate("ping", { i: 1 });
    r.plugin = await rate("plugin:app|version", {});
    r.refused = await rate("plugin:window|close", {});
    document.title = "done:" + JSON.stringify(r);
  )js";
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  Context context = testing::test_context();
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "bench";
  window.width = 400;
  window.height = 300;
  context.config.windows.push_back(window);
  context.config.global_page_scripts = true;
  context.assets = testing::test_assets(
      {{"/index.html",
        "<!doctype html><html><head><script type=\"module\" src=\"/app.js\"></script></head>"
        "<body>bench</body></html>"},
       {"/app.js", page_script(calls)}},
      std::string("default-src 'self'"));

  static std::string report;
  Builder builder;
  builder
      .invoke_handler([](Invocation& call, App&) {
        if (call.command != "ping") return false;
        call.reply.resolve_null();
        return true;
      })
      .setup([](App& app) -> std::expected<void, std::string> {
        static App* the_app = &app;
        g_signal_connect(gtk::web_view_of(app, "main"), "notify::title",
                         G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer) {
                           const std::string title = webkit_web_view_get_title(view);
                           if (!title.starts_with("done:")) return;
                           report = title.substr(5);
                           (void)the_app->window("main")->close();
                         }),
                         nullptr);
        return {};
      });
  auto ran = std::move(builder).run(std::move(context));
  if (!ran || report.empty()) {
    std::fprintf(stderr, "the bench did not finish: %s\n", ran ? "no report" : ran.error().c_str());
    return 1;
  }
  std::printf("sequential invoke round trips, %d calls each (calls per second): %s\n", calls,
              report.c_str());
  return 0;
}
