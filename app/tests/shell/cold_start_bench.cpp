// Cold start: from the process's spawn to the page's first contentful paint, for the whole
// application (its shell configuration, manifest context, set-up hook and embedded interface)
// beside a bare WebKitGTK window showing a static page from a custom scheme, alternating, each
// run in a fresh process with fresh data and cache directories. A third figure, the bare window
// showing the application's own interface, tells the shell's share from the page's.
// Run on a display, with a keyring running as on a desktop (from the repository root):
//   libs/shell/tests/with_display.sh app/tests/shell/with_keyring.sh
//       build/default/app/quen_lo_app_cold_start_bench [runs]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gtk/gtk_shell.hpp"
#include "quen_lo_app_assets/embedded_assets.hpp"
#include "quen_lo_app_lib/manifest.hpp"
#include "quen_lo_app_lib/run.hpp"
#include "quen_lo_app_lib/setup.hpp"
#include "qv_support/log.hpp"

extern char** environ;

namespace {

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first contentful paint as ms since the epoch, or null while there is none.
constexpr const char* kPaintProbe =
    "(() => { const e = performance.getEntriesByName('first-contentful-paint')[0];"
    " return e ? performance.timeOrigin + e.startTime : null; })()";

// Polls the web view until the page has painted, then prints the time and ends the process.
void report_first_paint(WebKitWebView* view) {
  g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        webkit_web_view_evaluate_javascript(
            WEBKIT_WEB_VIEW(data), kPaintProbe, -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer) {
              JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                           result, nullptr);
              if (value != nullptr && jsc_value_is_number(value)) {
                std::printf("%.3f\n", jsc_value_to_double(value));
                std::fflush(stdout);
                std::_Exit(0);
              }
            },
            nullptr);
        return G_SOURCE_CONTINUE;
      },
      view);
}

constexpr const char* kBarePage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Olvarn</title></head>"
    "<body style=\"margin:0;font-family:sans-serif\"><div style=\"margin:8px;padding:16px;"
    "border-radius:16px;background:#fff\"><h1>Olvarn</h1><p>Sign in to record and submit task "
    "sessions.</p><button>Continue with Olvarn</button></div></body></html>";

// A bare window on `scheme`, served by `serve` (path to content type and bytes).
using Serve =
    std::optional<std::pair<std::string, std::vector<std::uint8_t>>> (*)(std::string_view path);

int bare_window(Serve serve) {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "bare",
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto served = reinterpret_cast<Serve>(data)(webkit_uri_scheme_request_get_path(request));
        if (!served) {
          GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          return;
        }
        GBytes* bytes = g_bytes_new(served->second.data(), served->second.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->second.size()));
        webkit_uri_scheme_response_set_content_type(response, served->first.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      reinterpret_cast<gpointer>(serve), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 676);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bare://localhost/");
  gtk_widget_show_all(window);
  report_first_paint(view);
  gtk_main();
  return 1;
}

std::optional<std::pair<std::string, std::vector<std::uint8_t>>> static_page(std::string_view) {
  return std::pair{std::string("text/html"),
                   std::vector<std::uint8_t>(kBarePage, kBarePage + std::strlen(kBarePage))};
}

std::optional<std::pair<std::string, std::vector<std::uint8_t>>> interface_page(
    std::string_view path) {
  static const qv_shell::Assets assets(quen_lo_app_assets::embedded_assets(), std::nullopt);
  auto served = assets.serve(path);
  if (!served) return std::nullopt;
  return std::pair{std::move(served->content_type), std::move(served->bytes)};
}

int child_app() {
  qv_support::log::init_from_env();
  auto context = quen_lo_app_lib::run::create_context(
      [] { return quen_lo_app_lib::run::inner(quen_lo_app_assets::embedded_assets()); });
  if (!context) return 1;
  auto shell = quen_lo_app_lib::run::application_shell();
  shell.setup([](qv_shell::App& app) -> std::expected<void, std::string> {
    auto ready = quen_lo_app_lib::setup(app);
    if (ready) report_first_paint(qv_shell::gtk::web_view_of(app, "main"));
    return ready;
  });
  (void)std::move(shell).run(std::move(*context));
  return 1;
}

// One child run; the spawn-to-paint time in ms, or a negative value when it failed.
double measure(const std::string& self, const std::string& variant) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qv-cold-start-" + std::to_string(getpid()) + "-" + variant);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "cache");
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {self, "--child", variant};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const double start = epoch_ms();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return -1;
  }
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return -1;
  return std::strtod(text.c_str(), nullptr) - start;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") {
    const std::string variant = argv[2];
    if (variant == "app") return child_app();
    return bare_window(variant == "interface" ? interface_page : static_page);
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  setenv("QV_BACKEND_URL", "http://127.0.0.1:9", 1);
  setenv("QV_OLVARN_ISSUER", "http://127.0.0.1:9", 1);
  setenv("QV_LOG", "off", 1);
  const char* variants[] = {"bare", "app", "interface"};
  std::vector<double> times[3];
  for (const char* variant : variants) measure(self, variant);  // warms the file cache
  for (int i = 0; i < runs; ++i) {
    for (int v = 0; v < 3; ++v) {
      const double ms = measure(self, variants[v]);
      if (ms < 0) {
        std::fprintf(stderr, "the %s run failed\n", variants[v]);
        return 1;
      }
      times[v].push_back(ms);
    }
  }
  const char* labels[] = {
      "bare WebKitGTK window, static page:     ", "the application:                       ",
      "bare WebKitGTK window, the interface:  "};
  std::printf("cold start to first paint, median of %d runs:\n", runs);
  for (int v = 0; v < 3; ++v) {
    std::printf("  %s %8.1f ms (min %.1f, max %.1f)\n", labels[v], median(times[v]),
                *std::min_element(times[v].begin(), times[v].end()),
                *std::max_element(times[v].begin(), times[v].end()));
  }
  std::printf("  application / bare static page: %.2f (target at most 1.30)\n",
              median(times[1]) / median(times[0]));
  std::printf("  application / bare window with the interface: %.2f\n",
              median(times[1]) / median(times[2]));
  return 0;
}
