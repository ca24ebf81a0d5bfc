// The application with many recorded sessions, beside a few: the built application signed in
// against the issuer stand-in, on a store seeded with 10 and then 5,000 sessions (uploaded, still
// uploading and failed, as the list shows them), idle on its session list, which the page polls
// every 3 s. For each it prints:
//   - start to list painted: from starting the process to the newest session's title drawn on
//     screen (median of three cold starts);
//   - the application's processor time at idle, as a share of one core, over 30 s;
//   - the main thread's responsiveness over 60 s: a _NET_WM_PING sent to the window every 20 ms,
//     which GTK answers from the main loop; the longest round trip and how many exceed 50 ms;
//   - keystroke echo: a key typed into the name field (XTest) to its glyph changing the field's
//     pixels on screen, over 150 keys; median, p99 and max.
// Runs on the private desktop of the end-to-end test:
//
//   app/tests/e2e/app_e2e.sh libs/platform/tests/run_with_desktop.sh
//       build/default/libs/platform/qv_test_window_manager
//       build/default/app/quen_lo_session_list_bench    (one command line)
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_window.hpp"
#include "desktop/desktop_fixture.hpp"
#include "harness.hpp"
#include "qv_store/store.hpp"

// After the project's headers: Xlib's None, Bool and Status macros would break them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

using namespace qv_e2e;
using qv_platform::desktop_testing::Injector;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr std::string_view kIdentifier = "com.olvarn.quenlo";
constexpr std::string_view kTitlePrefix = "bench session ";

// Seeds `db` with `count` sessions, the newest titled kTitlePrefix + (count - 1): of every 20, one
// failed (one job failed, four done), one still uploading (two jobs pending, not due for a day,
// so the worker leaves them alone, three done), the rest uploaded (five jobs done).
bool seed(const fs::path& db, int count, const qv_schema::user::UserProfile& profile) {
  {
    auto store = qv_store::Store::open(db);
    if (!store || !store->set_user_profile(profile)) return false;
  }
  sqlite3* conn = nullptr;
  if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK) return false;
  const auto exec = [&](const std::string& sql) {
    return sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  bool ok = exec("BEGIN");
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const char* files[] = {"video.mp4", "events.jsonl", "a11y.jsonl", "html.jsonl", "metadata.json"};
  for (int i = 0; ok && i < count; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    const int kind = i % 20;  // 0 failed, 1 uploading, else uploaded
    ok = exec(std::string("INSERT INTO sessions VALUES ('") + id + "', '" +
              std::string(kTitlePrefix) + std::to_string(i) + "', NULL, 'linux', " +
              std::to_string(now - (count - i) * 3'600'000LL) + ", 'Submitted', " +
              std::to_string(60'000 + i * 7 % 3'000'000) + ", " + (kind >= 2 ? "1" : "0") + ")");
    for (int f = 0; ok && f < 5; ++f) {
      std::string status = "done";
      std::string next = "0";
      if (kind == 0 && f == 0) status = "failed";
      if (kind == 1 && f < 2) {
        status = "pending";
        next = std::to_string(now + 86'400'000);
      }
      ok = exec(std::string("INSERT INTO upload_jobs (session_id, file_name, key, local_path, "
                            "total_bytes, part_size, status, attempts, next_attempt_ms, "
                            "created_at_ms, updated_at_ms) VALUES ('") +
                id + "', '" + files[f] + "', 'sessions/u/" + id + "/" + files[f] + "', '/gone/" +
                files[f] + "', 1000, 1000, '" + status + "', " + (status == "failed" ? "10" : "0") +
                ", " + next + ", 1, 1)");
    }
  }
  ok = ok && exec("COMMIT");
  sqlite3_close(conn);
  return ok;
}

std::optional<qv_schema::user::UserProfile> profile_of(const fs::path& db) {
  auto store = qv_store::Store::open(db);
  if (!store) return std::nullopt;
  auto profile = store->user_profile();
  return profile ? *profile : std::nullopt;
}

// The first element, breadth first, whose title satisfies `title`, whatever its role.
std::optional<Found> find_titled(pid_t pid, const std::function<bool(const std::string&)>& title) {
  auto app = qv_platform::linux_desktop()->create_application_element(pid);
  if (!app) return std::nullopt;
  std::deque<std::pair<ax::AxElementRef, int>> queue{{app, 0}};
  std::size_t visited = 0;
  while (!queue.empty() && visited++ < 600) {
    auto [e, depth] = std::move(queue.front());
    queue.pop_front();
    if (title(text_attr(*e, "AXTitle")) || title(text_attr(*e, "AXValue"))) {
      if (auto found = describe(e); found && found->width > 0 && found->height > 0) return found;
    }
    if (depth >= 24) continue;
    auto children = e->copy_attribute_value("AXChildren");
    if (!children) continue;
    for (auto& c : children->items) {
      if (c.element) queue.emplace_back(std::move(c.element), depth + 1);
    }
  }
  return std::nullopt;
}

// The screen's pixels in a rectangle.
std::vector<unsigned long> pixels(Display* display, int x, int y, int w, int h) {
  std::vector<unsigned long> out;
  if (w <= 0 || h <= 0) return out;
  if (XImage* image =
          XGetImage(display, DefaultRootWindow(display), x, y, w, h, AllPlanes, ZPixmap)) {
    out.reserve(static_cast<std::size_t>(w) * h);
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) out.push_back(XGetPixel(image, i, j) & 0xffffff);
    }
    XDestroyImage(image);
  }
  return out;
}

// Text is drawn in the rectangle: it holds more than one colour.
bool text_drawn(Display* display, const Found& f) {
  const auto p = pixels(display, static_cast<int>(f.x), static_cast<int>(f.y),
                        static_cast<int>(f.width), static_cast<int>(f.height));
  return !p.empty() && std::any_of(p.begin(), p.end(), [&](auto c) { return c != p.front(); });
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Figures {
  std::vector<double> start_ms;  // one per cold start
  double app_cpu = 0;            // % of a core
  double web_cpu = 0;
  double longest_ping_ms = 0;
  int pings = 0;
  int pings_over_50 = 0;
  std::vector<double> echo_ms;
};

class Bench {
 public:
  Bench(fs::path dir, qv_schema::user::UserProfile profile)
      : dir_(std::move(dir)), profile_(std::move(profile)) {}

  // A fresh data directory seeded with `count` sessions; the application started on it and
  // timed to its list painted. nullopt when it did not get there.
  std::optional<Process> start(int count, int run, double& ms) {
    const fs::path data = dir_ / ("data-" + std::to_string(count) + "-" + std::to_string(run));
    fs::create_directories(data / kIdentifier);
    if (!seed(data / kIdentifier / "quen-lo.db", count, profile_)) return std::nullopt;
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    const std::string newest = std::string(kTitlePrefix) + std::to_string(count - 1);
    const auto started = Clock::now();
    auto app = Process::start(QV_E2E_APP, {}, data / "app.log", data / "app.log");
    if (!app) return std::nullopt;
    std::optional<Found> row;
    const bool painted = eventually(
        kStartLimit,
        [&] {
          // A row is named by all its text: title, duration, status.
          if (!row) {
            row = find_titled(app->pid(),
                              [&](const std::string& t) { return t.starts_with(newest + " "); });
          }
          return row && text_drawn(display_, *row);
        },
        10ms);
    if (!painted) {
      // What the page showed instead.
      find_titled(app->pid(), [](const std::string& t) {
        if (!t.empty()) std::fprintf(stderr, "  seen: %s\n", t.c_str());
        return false;
      });
      return std::nullopt;
    }
    ms = Ms(Clock::now() - started).count();
    return app;
  }

  Figures measure(int count) {
    Figures out;
    for (int run = 0; run < 3; ++run) {
      double ms = 0;
      auto app = start(count, run, ms);
      if (!app) {
        std::fprintf(stderr, "%d sessions: the list was not painted (%s)\n", count, dir_.c_str());
        std::exit(1);
      }
      out.start_ms.push_back(ms);
      if (run < 2) {
        app->stop(30s);
        continue;
      }
      std::this_thread::sleep_for(3s);  // past the start's own work
      idle_cpu(*app, out);
      pings(*app, out);
      echo(*app, out);
      app->stop(30s);
    }
    return out;
  }

  bool open() {
    display_ = XOpenDisplay(nullptr);
    return display_ != nullptr && input_.ok();
  }
  ~Bench() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

 private:
  void idle_cpu(Process& app, Figures& out) {
    input_.move(1200, 760);  // off the window
    const auto web = descendant(app.pid(), "WebKitWebProcess");
    const auto app_before = cpu_ticks(app.pid()).value_or(0);
    const auto web_before = web ? cpu_ticks(*web).value_or(0) : 0;
    const auto from = Clock::now();
    std::this_thread::sleep_for(30s);
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    out.app_cpu =
        100.0 * static_cast<double>(cpu_ticks(app.pid()).value_or(0) - app_before) / tick / seconds;
    if (web) {
      out.web_cpu =
          100.0 * static_cast<double>(cpu_ticks(*web).value_or(0) - web_before) / tick / seconds;
    }
  }

  // GTK answers _NET_WM_PING from the main loop by sending it back to the root window.
  void pings(Process& app, Figures& out) {
    const Window window = app_window(display_, app.pid());
    if (window == 0) {
      std::fprintf(stderr, "no window of the application\n");
      std::exit(1);
    }
    const Window root = DefaultRootWindow(display_);
    XSelectInput(display_, root, SubstructureNotifyMask);
    const Atom protocols = XInternAtom(display_, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
    const auto until = Clock::now() + 60s;
    long sequence = 1;
    while (Clock::now() < until) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(ping);
      event.xclient.data.l[1] = sequence;
      event.xclient.data.l[2] = static_cast<long>(window);
      const auto sent = Clock::now();
      XSendEvent(display_, window, False, NoEventMask, &event);
      XFlush(display_);
      bool answered = false;
      while (!answered && Clock::now() - sent < 10s) {
        while (XPending(display_) == 0) {
          pollfd fd{ConnectionNumber(display_), POLLIN, 0};
          ::poll(&fd, 1, 100);
          if (Clock::now() - sent >= 10s) break;
        }
        if (XPending(display_) == 0) break;
        XEvent reply{};
        XNextEvent(display_, &reply);
        answered = reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                   static_cast<Atom>(reply.xclient.data.l[0]) == ping &&
                   reply.xclient.data.l[1] == sequence;
      }
      const double rtt = Ms(Clock::now() - sent).count();
      if (!answered) {
        std::fprintf(stderr, "a ping was not answered within 10 s\n");
        std::exit(1);
      }
      ++out.pings;
      out.longest_ping_ms = std::max(out.longest_ping_ms, rtt);
      if (rtt > 50) ++out.pings_over_50;
      ++sequence;
      std::this_thread::sleep_until(sent + 20ms);
    }
    XSelectInput(display_, root, NoEventMask);
  }

  void echo(Process& app, Figures& out) {
    Page page(app.pid());
    if (!page.attach()) std::exit(1);
    auto field = page.wait_for("AXTextField",
                               [](const std::string& t) { return lower(t).starts_with("name"); });
    if (!field) {
      std::fprintf(stderr, "no Name field\n");
      std::exit(1);
    }
    input_.move(field->center_x(), field->center_y());
    input_.click(1);
    const int x = static_cast<int>(field->x), y = static_cast<int>(field->y);
    const int w = static_cast<int>(field->width), h = static_cast<int>(field->height);
    std::this_thread::sleep_for(500ms);  // the focus ring's transition
    for (int k = 0; k < 150; ++k) {
      const auto before = pixels(display_, x, y, w, h);
      const auto typed = Clock::now();
      input_.type(std::string(1, static_cast<char>('a' + k % 26)));
      bool changed = false;
      while (!changed && Clock::now() - typed < 5s) {
        changed = pixels(display_, x, y, w, h) != before;
        if (!changed) std::this_thread::sleep_for(500us);
      }
      out.echo_ms.push_back(Ms(Clock::now() - typed).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(60 + (k * 37) % 80));
    }
  }

  const fs::path dir_;
  const qv_schema::user::UserProfile profile_;
  Display* display_ = nullptr;
  Injector input_;
};

void print(int count, const Figures& f) {
  std::printf(
      "%5d sessions: start to list painted %.0f ms (median of %zu: %.0f..%.0f); idle cpu: "
      "application %.1f %%, web process %.1f %% of a core; main thread: %d pings in 60 s, "
      "longest %.1f ms, %d over 50 ms; keystroke echo: median %.1f ms, p99 %.1f ms, max %.1f ms "
      "(%zu keys)\n",
      count, percentile(f.start_ms, 0.5), f.start_ms.size(),
      *std::min_element(f.start_ms.begin(), f.start_ms.end()),
      *std::max_element(f.start_ms.begin(), f.start_ms.end()), f.app_cpu, f.web_cpu, f.pings,
      f.longest_ping_ms, f.pings_over_50, percentile(f.echo_ms, 0.5), percentile(f.echo_ms, 0.99),
      percentile(f.echo_ms, 1.0), f.echo_ms.size());
}

}  // namespace

int main() {
  namespace testing = qv_platform::desktop_testing;
  if (!testing::parts_up({"QV_TEST_X11", "QV_TEST_A11Y"})) return 2;
  const fs::path dir = fs::temp_directory_path() / ("qv-list-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // A steady caret: a blinking one would change the field's pixels without a key.
  if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
    fs::create_directories(fs::path(config) / "gtk-3.0");
    std::ofstream(fs::path(config) / "gtk-3.0" / "settings.ini")
        << "[Settings]\ngtk-cursor-blink=false\n";
  }
  auto standins = start_standins(dir);
  if (!standins) return 1;
  ::setenv("QV_LOG", "info", 1);

  // One sign-in through the page puts the tokens in the desktop's keyring; the seeded stores
  // carry the profile it stored.
  const fs::path first = dir / "sign-in";
  ::setenv("XDG_DATA_HOME", first.c_str(), 1);
  std::optional<qv_schema::user::UserProfile> profile;
  {
    auto app = Process::start(QV_E2E_APP, {}, dir / "sign-in.log", dir / "sign-in.log");
    Injector input;
    Page page(app ? app->pid() : 0);
    if (!app || !input.ok() || !page.attach()) return 1;
    auto button = page.wait_for("AXButton", "Continue with Olvarn");
    if (!button) return 1;
    input.move(button->center_x(), button->center_y());
    input.click(1);
    if (!page.wait_for("AXButton", "Record")) {
      std::fprintf(stderr, "the sign-in did not reach the idle screen (%s)\n", dir.c_str());
      return 1;
    }
    app->stop(30s);
    profile = profile_of(first / kIdentifier / "quen-lo.db");
  }
  if (!profile) {
    std::fprintf(stderr, "no profile was stored by the sign-in\n");
    return 1;
  }

  Bench bench(dir, *profile);
  if (!bench.open()) return 1;
  const Figures few = bench.measure(10);
  const Figures many = bench.measure(5000);
  print(10, few);
  print(5000, many);
  const double start_ratio = percentile(many.start_ms, 0.5) / percentile(few.start_ms, 0.5);
  std::printf("start ratio 5000/10: %.2f\n", start_ratio);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
