// Accessibility snapshots of big programs, and what they cost the program recorded: Chromium
// showing a local page with a 2,000-row table of links and inputs, scrolled while recording,
// and a GTK file chooser on a folder of 5,000 files. Needs a desktop:
//
//   libs/platform/tests/run_with_desktop.sh build/default/libs/platform/qv_test_window_manager
//       build/default/libs/qv-capture/qv_platform_busy_a11y_bench [chromium|chooser]
//
// Each program runs the same script twice, first without and then with snapshots taken about
// once a second as the recorder's poll thread takes them. Figures: snapshot median and p90,
// snapshots per second, the page's visible controls listed (and with bounds within 2 px of
// where the page says they are; and of those the 200-element limit leaves room for), elements
// listed that lie off screen, and the program's key echo (the time from a key to its pixels
// changing) and processor time without and with the snapshots; for the chooser the rows in
// view listed (its title names them) and its main loop's stalls over 100 ms. Exit 1 when a
// target is missed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_fixture.hpp"
#include "qv_capture/platform/macos/a11y.hpp"
#include "qv_platform/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace dt = qv_platform::desktop_testing;
namespace fs = std::filesystem;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Spread {
  double median = 0, p90 = 0;
};
Spread spread_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10]};
}

// Processor ticks of a process and all its descendants.
std::uint64_t tree_ticks(int root) {
  std::map<int, std::pair<int, std::uint64_t>> procs;  // pid -> (ppid, ticks)
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    std::string skip;
    for (int i = 0; i < 9; ++i) rest >> skip;
    std::uint64_t utime = 0, stime = 0;
    rest >> utime >> stime;
    procs[std::stoi(name)] = {ppid, utime + stime};
  }
  std::uint64_t total = 0;
  for (const auto& [pid, info] : procs) {
    for (int p = pid, hops = 0; p > 1 && hops < 64; ++hops) {
      if (p == root) {
        total += info.second;
        break;
      }
      auto it = procs.find(p);
      if (it == procs.end()) break;
      p = it->second.first;
    }
  }
  return total;
}

// The pixels of a screen area, hashed.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  std::uint64_t hash(int x, int y, int w, int h) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::uint64_t v = 1469598103934665603ull;
    const std::size_t n = static_cast<std::size_t>(image->bytes_per_line) * image->height;
    for (std::size_t i = 0; i < n; ++i) {
      v = (v ^ static_cast<unsigned char>(image->data[i])) * 1099511628211ull;
    }
    XDestroyImage(image);
    return v;
  }

 private:
  ::Display* display_;
};

// Snapshots about once a second on a thread of their own, as the recorder's poll thread
// takes them: the next starts a second after the last started, or at once when it overran.
class Recording {
 public:
  struct Shot {
    Clock::time_point start, end;
    Json value;
  };
  explicit Recording(qv_capture::platform::macos::a11y::MacosA11ySource& source) : source_(source) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const auto start = Clock::now();
        auto s = source_.snapshot();
        Shot shot{start, Clock::now(), s && *s ? **s : Json()};
        {
          std::lock_guard lock(mutex_);
          shots_.push_back(std::move(shot));
        }
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, start + 1s, [this] { return stop_.load(); });
      }
    });
  }
  std::vector<Shot> stop() {
    stop_.store(true);
    wake_.notify_all();
    thread_.join();
    return std::move(shots_);
  }

 private:
  qv_capture::platform::macos::a11y::MacosA11ySource& source_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Shot> shots_;
  std::thread thread_;
};

const Json& elements_of(const Json& snap) {
  static const Json none = Json::array();
  return snap.is_object() && snap.contains("elements") ? snap["elements"] : none;
}

// The key echo of a text field at `field`: a key typed, then the screen polled until the
// field's pixels change; characters and backspaces alternate so the field stays short.
double key_echo(dt::Injector& inject, Screen& screen, const dt::Rect& field, int i) {
  const auto before = screen.hash(field.x, field.y, field.width, field.height);
  const auto start = Clock::now();
  if (i % 2 == 0) {
    inject.type("x");
  } else {
    inject.press_key(XK_BackSpace);
  }
  while (Clock::now() - start < 3s) {
    if (screen.hash(field.x, field.y, field.width, field.height) != before) break;
    std::this_thread::sleep_for(1ms);
  }
  return ms_between(start, Clock::now());
}

struct Phase {
  std::vector<double> echo;
  double cpu_percent = 0;
  std::vector<Recording::Shot> shots;
  std::vector<Clock::time_point> scrolls;
  std::vector<long> held;  // main-loop stalls (file chooser)
  double seconds = 0;
};

void print_phase(const char* what, const Phase& p) {
  const Spread e = spread_of(p.echo);
  std::printf("  %-16s key echo median %.1f ms, p90 %.1f ms (%zu keys); program CPU %.1f %%", what,
              e.median, e.p90, p.echo.size(), p.cpu_percent);
  if (!p.held.empty() || std::string(what).find("chooser") != std::string::npos) {
    long total = 0;
    for (long h : p.held) total += h;
    std::printf("; main loop held >100 ms %zu times, %.1f s in all", p.held.size(),
                static_cast<double>(total) / 1000.0);
  }
  std::printf("\n");
}

struct SnapshotFigures {
  Spread took;
  double per_second = 0;
  std::size_t empty = 0;
};
SnapshotFigures snapshot_figures(const Phase& p) {
  SnapshotFigures f;
  std::vector<double> took;
  for (const auto& s : p.shots) {
    took.push_back(ms_between(s.start, s.end));
    if (elements_of(s.value).empty()) ++f.empty;
  }
  f.took = spread_of(took);
  f.per_second = p.seconds > 0 ? static_cast<double>(p.shots.size()) / p.seconds : 0;
  return f;
}

// ------------------------------------------------------------------------- Chromium

constexpr int kRows = 2000;
constexpr int kRowHeight = 24;

std::string table_page() {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>T:0:0:0</title><style>
body{margin:0;font:14px sans-serif}
#bar{position:fixed;top:0;left:0;right:0;height:40px;background:#eee;z-index:1}
#echo{width:300px;height:28px;margin:6px;font-size:16px}
table{border-collapse:collapse;margin-top:40px}
tr{height:24px} td{padding:0 6px;height:24px;white-space:nowrap}
td input{height:20px;box-sizing:border-box;font-size:12px}
</style></head><body>
<div id="bar"><input id="echo" aria-label="echo"> <button>Search</button> <a href="#top">Top</a></div>
<table id="t"><tbody></tbody></table>
<script>
const body = document.querySelector('#t tbody');
let html = '';
for (let i = 0; i < )" +
         std::to_string(kRows) + R"(; ++i) {
  html += `<tr><td>${i}</td><td><a href="#r${i}">link ${i}</a></td><td><input value="v${i}"></td><td>text of row ${i}</td></tr>`;
}
body.innerHTML = html;
const table = document.getElementById('t');
let queued = false;
function report() {
  queued = false;
  const top = table.getBoundingClientRect().top;
  const first = Math.max(0, Math.floor(-top / )" +
         std::to_string(kRowHeight) + R"());
  const last = Math.min()" +
         std::to_string(kRows - 1) + R"(, Math.ceil((innerHeight - top) / )" +
         std::to_string(kRowHeight) + R"() - 1);
  document.title = `T:${first}:${last}:${Math.round(scrollY)}`;
}
addEventListener('scroll', () => { if (!queued) { queued = true; requestAnimationFrame(report); } });
report();
document.getElementById('echo').focus();
</script></body></html>)";
}

struct PageState {
  int first = 0, last = 0, scroll = 0;
};
std::optional<PageState> page_state(const Json& snap) {
  if (!snap.is_object() || !snap.contains("window_title")) return std::nullopt;
  const std::string title = snap["window_title"];
  PageState s;
  if (std::sscanf(title.c_str(), "T:%d:%d:%d", &s.first, &s.last, &s.scroll) != 3) {
    return std::nullopt;
  }
  return s;
}

// The row of a table control listed ("link 12", a field holding "v12"); nullopt for others.
std::optional<int> row_of(const Json& e) {
  int row = 0;
  const std::string role = e.value("role", "");
  if (role == "AXLink" && std::sscanf(e.value("name", "").c_str(), "link %d", &row) == 1) {
    return row;
  }
  if (role == "AXTextField" && std::sscanf(e.value("value", "").c_str(), "v%d", &row) == 1) {
    return row;
  }
  return std::nullopt;
}

int run_chromium(const std::shared_ptr<qv_platform::Desktop>& desktop, const fs::path& dir) {
  const fs::path page = dir / "table.html";
  std::ofstream(page) << table_page();
  // Chromium reads the desktop's accessibility switch as it starts: on for both phases, so
  // they differ only in the snapshots taken.
  qv_capture::platform::macos::a11y::MacosA11ySource source(desktop);
  source.recording_started();
  auto chromium = dt::RunningProgram::start(
      {"chromium", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--force-renderer-accessibility", "--password-store=basic",
       "--user-data-dir=" + (dir / "profile").string(), "--window-position=0,0",
       "--window-size=1280,800", "file://" + page.string()});
  if (!chromium) {
    std::fprintf(stderr, "chromium did not start\n");
    return 2;
  }
  // Until the page is up and its links are listed.
  std::optional<dt::Rect> echo_field;
  std::optional<double> link0_y;
  const auto until = Clock::now() + 90s;
  while (Clock::now() < until && (!echo_field || !link0_y)) {
    auto s = source.snapshot();
    if (s && *s) {
      for (const auto& e : elements_of(**s)) {
        if (!e.contains("bounds")) continue;
        const auto& b = e["bounds"];
        if (e.value("role", "") == "AXTextField" && e.value("name", "") == "echo") {
          echo_field = dt::Rect{static_cast<int>(b["x"].get<double>()) + 4,
                                static_cast<int>(b["y"].get<double>()) + 4,
                                static_cast<int>(b["w"].get<double>()) - 8,
                                static_cast<int>(b["h"].get<double>()) - 8};
        }
        // The link, or the cell around it when the first reads stopped short of it.
        const std::string role = e.value("role", "");
        if ((role == "AXLink" || role == "AXCell") && e.value("name", "") == "link 0") {
          link0_y = b["y"].get<double>();
        }
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  if (!echo_field || !link0_y) {
    std::fprintf(stderr, "the page's controls were never listed\n");
    return 1;
  }
  dt::Injector inject;
  Screen screen;
  inject.move(echo_field->center_x(), echo_field->center_y());
  inject.click(1);
  // The same script in both phases: a few wheel steps over the table, then keys typed.
  const auto script = [&](Phase& phase, int cycles) {
    const auto t0 = Clock::now();
    const auto cpu0 = tree_ticks(chromium->pid());
    for (int c = 0; c < cycles; ++c) {
      const auto cycle_start = Clock::now();
      inject.move(640, 500);
      const unsigned button = (c % 6) < 4 ? 5 : 4;  // mostly down, sometimes back up
      for (int k = 0; k < 5; ++k) {
        phase.scrolls.push_back(Clock::now());
        inject.click(button);
        std::this_thread::sleep_for(30ms);
      }
      phase.scrolls.push_back(Clock::now());
      for (int k = 0; k < 8; ++k) phase.echo.push_back(key_echo(inject, screen, *echo_field, k));
      std::this_thread::sleep_until(cycle_start + 3s);
    }
    phase.seconds = ms_between(t0, Clock::now()) / 1000.0;
    phase.cpu_percent = 100.0 * static_cast<double>(tree_ticks(chromium->pid()) - cpu0) /
                        static_cast<double>(sysconf(_SC_CLK_TCK)) / phase.seconds;
  };
  constexpr int kCycles = 15;
  Phase quiet;
  script(quiet, kCycles);
  Phase recorded;
  {
    Recording recording(source);
    script(recorded, kCycles);
    recorded.shots = recording.stop();
  }

  // Snapshots taken while the page was still (no wheel step from 300 ms before to the end):
  // what they list is compared with the rows the page says are in view, and with the room a
  // snapshot's elements (200 at most) leave them: the walk is breadth first, so the browser's
  // controls, the rows and their cells come before the links and fields inside the cells.
  constexpr std::size_t kMostElements = qv_capture::platform::macos::a11y::kMaxElements;
  std::size_t expected = 0, room = 0, found = 0, placed = 0, off_screen = 0, still = 0;
  for (const auto& shot : recorded.shots) {
    const bool moving = std::any_of(recorded.scrolls.begin(), recorded.scrolls.end(),
                                    [&](auto t) { return t > shot.start - 300ms && t < shot.end; });
    const auto state = page_state(shot.value);
    if (moving || !state) continue;
    ++still;
    std::map<int, int> listed;  // row -> controls listed
    std::size_t others = 0;     // elements that are not the table's controls
    for (const auto& e : elements_of(shot.value)) {
      const auto row = row_of(e);
      if (!row) {
        ++others;
        continue;
      }
      if (*row < state->first || *row > state->last) {
        ++off_screen;
        continue;
      }
      ++listed[*row];
      ++found;
      const double predicted = *link0_y + *row * kRowHeight - state->scroll;
      if (e.contains("bounds") && std::abs(e["bounds"]["y"].get<double>() - predicted) <=
                                      2.5 + (e.value("role", "") == "AXTextField" ? 4.0 : 0.0)) {
        ++placed;
      }
    }
    const std::size_t in_view = 2 * static_cast<std::size_t>(state->last - state->first + 1);
    expected += in_view;
    room += std::min(in_view, kMostElements - std::min(kMostElements, others));
  }
  const auto figures = snapshot_figures(recorded);
  std::printf(
      "Chromium, %d-row table, scrolled while recording:\n"
      "  snapshots: median %.1f ms, p90 %.1f ms, %.2f per second, %zu of %zu without elements\n"
      "  visible table controls listed: %zu of %zu (%.1f %%) in %zu still snapshots, %zu with "
      "bounds where the page has them; off-screen listed: %zu\n"
      "  of those the %zu-element limit leaves room for: %zu of %zu (%.1f %%)\n",
      kRows, figures.took.median, figures.took.p90, figures.per_second, figures.empty,
      recorded.shots.size(), found, expected,
      expected > 0 ? 100.0 * static_cast<double>(found) / static_cast<double>(expected) : 0.0,
      still, placed, off_screen, kMostElements, std::min(found, room), room,
      room > 0 ? 100.0 * static_cast<double>(std::min(found, room)) / static_cast<double>(room)
               : 0.0);
  print_phase("without snapshots", quiet);
  print_phase("with snapshots", recorded);
  const double coverage =
      room > 0 ? static_cast<double>(std::min(found, room)) / static_cast<double>(room) : 0.0;
  const bool ok = figures.took.p90 < 250 && figures.per_second >= 0.9 && coverage >= 0.95 &&
                  off_screen == 0 &&
                  spread_of(recorded.echo).p90 <= 1.2 * spread_of(quiet.echo).p90 &&
                  recorded.cpu_percent <= quiet.cpu_percent + 10.0;
  return ok ? 0 : 1;
}

// ------------------------------------------------------------------------- file chooser

std::vector<long> read_held(const fs::path& log) {
  std::vector<long> out;
  std::ifstream in(log);
  long v = 0;
  while (in >> v) out.push_back(v);
  return out;
}

int run_chooser(const std::shared_ptr<qv_platform::Desktop>& desktop, const fs::path& dir,
                const std::string& helper) {
  const fs::path folder = dir / "files";
  fs::create_directories(folder);
  for (int i = 0; i < 5000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%04d.txt", i);
    std::ofstream(folder / name) << i;
  }
  const fs::path held_log = dir / "held.log";
  auto chooser = dt::RunningProgram::start({helper, folder.string(), held_log.string()});
  if (!chooser) return 2;
  qv_capture::platform::macos::a11y::MacosA11ySource source(desktop);
  std::size_t cells = 0;
  const auto until = Clock::now() + 90s;
  while (Clock::now() < until && cells < 20) {
    auto front = desktop->frontmost_application();
    auto s =
        front && front->pid == chooser->pid() ? source.snapshot() : qv_capture::SnapshotResult();
    cells = 0;
    if (s && *s) {
      for (const auto& e : elements_of(**s)) {
        if (e.value("name", "").rfind("file-", 0) == 0) ++cells;
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  if (cells < 20) {
    std::fprintf(stderr, "the chooser's files were never listed (%zu)\n", cells);
    return 1;
  }
  dt::Injector inject;
  const auto script = [&](Phase& phase, int cycles) {
    std::error_code ec;
    fs::remove(held_log, ec);
    const auto t0 = Clock::now();
    const auto cpu0 = tree_ticks(chooser->pid());
    for (int c = 0; c < cycles; ++c) {
      const auto cycle_start = Clock::now();
      inject.move(600, 400);
      const unsigned button = (c % 6) < 4 ? 5 : 4;
      for (int k = 0; k < 5; ++k) {
        phase.scrolls.push_back(Clock::now());
        inject.click(button);
        std::this_thread::sleep_for(30ms);
      }
      phase.scrolls.push_back(Clock::now());
      std::this_thread::sleep_until(cycle_start + 3s);
    }
    phase.seconds = ms_between(t0, Clock::now()) / 1000.0;
    phase.cpu_percent = 100.0 * static_cast<double>(tree_ticks(chooser->pid()) - cpu0) /
                        static_cast<double>(sysconf(_SC_CLK_TCK)) / phase.seconds;
    phase.held = read_held(held_log);
  };
  constexpr int kCycles = 15;
  Phase quiet;
  script(quiet, kCycles);
  Phase recorded;
  {
    Recording recording(source);
    script(recorded, kCycles);
    recorded.shots = recording.stop();
  }
  // Files listed per snapshot, and those listed outside the window; in the snapshots taken
  // while the list was still, the files listed of the rows the chooser says are in view.
  std::size_t files = 0, outside = 0, expected = 0, found = 0, off_view = 0, still = 0;
  for (const auto& shot : recorded.shots) {
    const bool moving = std::any_of(recorded.scrolls.begin(), recorded.scrolls.end(),
                                    [&](auto t) { return t > shot.start - 300ms && t < shot.end; });
    int first = 0, last = 0;
    const bool placed = shot.value.is_object() && shot.value.contains("window_title") &&
                        std::sscanf(shot.value["window_title"].get<std::string>().c_str(),
                                    "V:%d:%d", &first, &last) == 2;
    const bool counted = !moving && placed;
    if (counted) {
      ++still;
      expected += static_cast<std::size_t>(last - first + 1);
    }
    for (const auto& e : elements_of(shot.value)) {
      int n = 0;
      if (std::sscanf(e.value("name", "").c_str(), "file-%d", &n) != 1) continue;
      ++files;
      if (e.contains("bounds")) {
        const double y = e["bounds"]["y"].get<double>();
        if (y < 0 || y > 800) ++outside;
      }
      if (counted) ++(n >= first && n <= last ? found : off_view);
    }
  }
  const auto figures = snapshot_figures(recorded);
  std::printf(
      "GTK file chooser on 5,000 files, scrolled while recording:\n"
      "  snapshots: median %.1f ms, p90 %.1f ms, %.2f per second, %zu of %zu without elements\n"
      "  file cells listed: %.1f per snapshot; off screen: %zu\n"
      "  rows in view listed: %zu of %zu (%.1f %%) in %zu still snapshots; rows out of view "
      "listed: %zu\n",
      figures.took.median, figures.took.p90, figures.per_second, figures.empty,
      recorded.shots.size(),
      recorded.shots.empty()
          ? 0.0
          : static_cast<double>(files) / static_cast<double>(recorded.shots.size()),
      outside, found, expected,
      expected > 0 ? 100.0 * static_cast<double>(found) / static_cast<double>(expected) : 0.0,
      still, off_view);
  print_phase("chooser, quiet", quiet);
  print_phase("chooser, recorded", recorded);
  return figures.took.p90 < 250 && figures.per_second >= 0.9 && outside == 0 && off_view == 0 &&
                 20 * found >= 19 * expected && figures.empty == 0 &&
                 recorded.cpu_percent <= quiet.cpu_percent + 10.0
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!dt::parts_up({"QV_TEST_X11", "QV_TEST_A11Y"})) return 2;
  const std::string which = argc > 1 ? argv[1] : "all";
  auto desktop = qv_platform::linux_desktop();
  char tmpl[] = "/tmp/qv-busy-a11y.XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) return 2;
  const fs::path dir(made);
  int rc = 0;
  if (which == "all" || which == "chromium") rc |= run_chromium(desktop, dir);
  if (which == "all" || which == "chooser") rc |= run_chooser(desktop, dir, QV_BENCH_FILE_CHOOSER);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
