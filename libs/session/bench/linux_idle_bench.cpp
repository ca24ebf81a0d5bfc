// What a recording of a static screen costs in processor time on Linux: this process (the
// capture threads, as in the application) and ffmpeg beside it, over 30 s, with a GTK 3
// window (gtk3-widget-factory) frontmost for the accessibility snapshots. Needs a desktop:
//
//   libs/platform/tests/run_with_desktop.sh build/default/libs/platform/qv_test_window_manager
//       build/default/libs/session/qv_session_idle_bench    (one command line)
//
// Prints the share of one core of this process, of each of its busiest threads and of
// ffmpeg.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_fixture.hpp"
#include "desktop/linux_recorder.hpp"
#include "qv_capture/platform/macos/display.hpp"
#include "qv_platform/desktop.hpp"
#include "qv_session/recorder.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace macos = qv_capture::platform::macos;

// User plus system time in clock ticks, and the command name, of /proc/<path>/stat.
std::pair<long, std::string> ticks_of(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = all.find('(');
  const auto close = all.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {0, ""};
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return {utime + stime, all.substr(open + 1, close - open - 1)};
}

// Ticks of every thread of this process, by thread id.
std::map<std::string, std::pair<long, std::string>> threads() {
  std::map<std::string, std::pair<long, std::string>> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      out[e->d_name] = ticks_of(std::string("/proc/self/task/") + e->d_name + "/stat");
    }
    ::closedir(d);
  }
  return out;
}

// The processes named `name` below this one: the capture's stand-in script keeps that name
// and may run the real ffmpeg as its own child.
std::vector<int> descendants_named(const std::string& name) {
  std::map<int, std::pair<int, std::string>> parent_and_name;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto open = all.find('(');
      const auto close = all.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(all.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      parent_and_name[std::stoi(e->d_name)] = {ppid, all.substr(open + 1, close - open - 1)};
    }
    ::closedir(d);
  }
  const int self = ::getpid();
  std::vector<int> found;
  for (const auto& [pid, entry] : parent_and_name) {
    if (entry.second != name) continue;
    for (int up = entry.first; up > 1;) {
      if (up == self) {
        found.push_back(pid);
        break;
      }
      auto it = parent_and_name.find(up);
      if (it == parent_and_name.end()) break;
      up = it->second.first;
    }
  }
  return found;
}

// Ticks of all of `pids` (those gone count nothing).
long ticks_of_all(const std::vector<int>& pids) {
  long sum = 0;
  for (int pid : pids) sum += ticks_of("/proc/" + std::to_string(pid) + "/stat").first;
  return sum;
}

}  // namespace

int main() {
  if (!qv_platform::desktop_testing::parts_up({"QV_TEST_X11", "QV_TEST_A11Y"})) return 2;
  ::unsetenv("QV_FFMPEG_TEST_SOURCE");
  auto desktop = qv_platform::linux_desktop();
  auto factory = qv_platform::desktop_testing::RunningProgram::start({"gtk3-widget-factory"});
  if (!factory) return 2;
  for (int i = 0; i < 300; ++i) {
    auto front = desktop->frontmost_application();
    if (front && front->pid == factory->pid() && desktop->create_application_element(front->pid))
      break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(2s);

  qv_support::testing::TempDir tmp;
  auto store = qv_store::Store::open(tmp.path() / "quen-lo.db");
  if (!store) return 1;
  const auto screen = macos::display::main_screen(*desktop);
  auto recorder = qv_session::testing::linux_recorder(tmp.path() / "sessions", std::move(*store),
                                                      desktop, /*every_source=*/true);
  const auto config = qv_session::testing::linux_session("idle", screen, /*every_source=*/true);
  auto started = recorder.start(config);
  if (!started) {
    std::fprintf(stderr, "recording did not start: %s\n", started.error().to_string().c_str());
    return 1;
  }
  std::this_thread::sleep_for(3s);  // past the start-up of every source
  const auto ffmpeg = descendants_named("ffmpeg");
  const auto before = threads();
  const long self_before = ticks_of("/proc/self/stat").first;
  const long ffmpeg_before = ticks_of_all(ffmpeg);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(30s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long self_after = ticks_of("/proc/self/stat").first;
  const long ffmpeg_after = ticks_of_all(ffmpeg);
  const auto after = threads();
  (void)recorder.stop();

  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto share = [&](long ticks) { return 100.0 * ticks / hz / seconds; };
  std::printf("static screen, 30 s of recording: this process %.1f %% of a core, ffmpeg %.1f %%\n",
              share(self_after - self_before),
              !ffmpeg.empty() ? share(ffmpeg_after - ffmpeg_before) : -1.0);
  std::vector<std::pair<long, std::string>> busiest;
  for (const auto& [tid, now] : after) {
    const auto it = before.find(tid);
    busiest.emplace_back(now.first - (it != before.end() ? it->second.first : 0),
                         now.second + " " + tid);
  }
  std::sort(busiest.rbegin(), busiest.rend());
  for (std::size_t i = 0; i < std::min<std::size_t>(busiest.size(), 8); ++i) {
    std::printf("  thread %-28s %.2f %%\n", busiest[i].second.c_str(), share(busiest[i].first));
  }
  return 0;
}
