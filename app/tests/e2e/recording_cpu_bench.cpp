// Processor time while the application records a still screen: the built application signed in
// against the issuer stand-in, Record pressed through its page, the pointer moved off the
// window, then 30 s measured. Prints the application's process (the recorder and the window),
// its web process and ffmpeg, each as a share of one core. Runs on the private desktop of the
// end-to-end test:
//
//   app/tests/e2e/app_e2e.sh libs/platform/tests/run_with_desktop.sh
//       build/default/libs/platform/qv_test_window_manager
//       build/default/app/quen_lo_recording_cpu_bench    (one command line)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_fixture.hpp"
#include "harness.hpp"

namespace {

using namespace qv_e2e;
using qv_platform::desktop_testing::Injector;

// utime + stime of each thread of a process, by thread id, with the thread's name.
std::map<pid_t, std::pair<long long, std::string>> thread_ticks(pid_t pid) {
  std::map<pid_t, std::pair<long long, std::string>> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = std::stoi(task.path().filename());
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (auto ticks = cpu_ticks(pid, tid)) out[tid] = {*ticks, name};
  }
  return out;
}

}  // namespace

int main() {
  namespace testing = qv_platform::desktop_testing;
  if (!testing::parts_up({"QV_TEST_X11", "QV_TEST_A11Y"})) return 2;
  const fs::path dir =
      fs::temp_directory_path() / ("qv-recording-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto standins = start_standins(dir);
  if (!standins) return 1;
  ::setenv("QV_LOG", "info", 1);
  auto app = Process::start(QV_E2E_APP, {}, dir / "app.log", dir / "app.log");
  Injector input;
  Page page(app ? app->pid() : 0);
  if (!app || !input.ok() || !page.attach()) {
    std::fprintf(stderr, "the application did not come up (%s)\n", dir.c_str());
    return 1;
  }
  const auto press = [&](std::string_view title) {
    auto button = page.wait_for("AXButton", title);
    if (!button) return false;
    input.move(button->center_x(), button->center_y());
    input.click(1);
    return true;
  };
  if (!press("Continue with Olvarn") || !press("Record") || !page.wait_for("AXButton", "Stop")) {
    std::fprintf(stderr, "the application did not reach its recording screen (%s)\n", dir.c_str());
    return 1;
  }
  input.move(1200, 760);  // off the window: nothing on screen moves but the page's indicator
  std::this_thread::sleep_for(3s);

  const pid_t app_pid = app->pid();
  const auto web = descendant(app_pid, "WebKitWebProcess");
  // Below the application's ffmpeg launcher (a shell script of that name).
  const auto ffmpeg = descendant(app_pid, "ffmpeg");
  if (!web || !ffmpeg) {
    std::fprintf(stderr, "no %s process below the application\n", web ? "ffmpeg" : "web");
    return 1;
  }
  const std::vector<std::pair<const char*, pid_t>> measured{
      {"application", app_pid}, {"web process", *web}, {"ffmpeg", *ffmpeg}};
  constexpr auto kMeasured = 30s;
  std::vector<long long> before;
  for (const auto& [name, pid] : measured) before.push_back(cpu_ticks(pid).value_or(0));
  const auto threads_before = thread_ticks(app_pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasured);
  const auto threads_after = thread_ticks(app_pid);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("recording a still screen, %.0f s:", seconds);
  for (std::size_t i = 0; i < measured.size(); ++i) {
    const auto after = cpu_ticks(measured[i].second);
    if (!after) {
      std::fprintf(stderr, "\n%s ended during the measurement\n", measured[i].first);
      return 1;
    }
    std::printf("%s %s %.1f %% of a core", i == 0 ? "" : ",", measured[i].first,
                100.0 * static_cast<double>(*after - before[i]) / ticks_per_second / seconds);
  }
  std::printf("\n");
  // Where the application's share goes: its busiest threads.
  std::vector<std::pair<long long, std::string>> busiest;
  for (const auto& [tid, after] : threads_after) {
    const auto it = threads_before.find(tid);
    busiest.emplace_back(after.first - (it != threads_before.end() ? it->second.first : 0),
                         after.second + " " + std::to_string(tid));
  }
  std::sort(busiest.rbegin(), busiest.rend());
  for (std::size_t i = 0; i < busiest.size() && i < 8; ++i) {
    std::printf("  thread %-28s %.2f %%\n", busiest[i].second.c_str(),
                100.0 * static_cast<double>(busiest[i].first) / ticks_per_second / seconds);
  }
  press("Stop");
  app->stop(30s);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
