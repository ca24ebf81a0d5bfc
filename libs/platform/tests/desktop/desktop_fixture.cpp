#include "desktop_fixture.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <numbers>
#include <vector>

#include "qv_support/fd.hpp"

namespace qv_platform::desktop_testing {

using namespace std::chrono_literals;

bool available(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::string_view(value) == "1";
}

std::string missing_reason() {
  const char* value = std::getenv("QV_TEST_DESKTOP_MISSING");
  return value != nullptr ? value : "not started by the wrapper";
}

bool parts_up(std::initializer_list<const char*> variables) {
  for (const char* variable : variables) {
    if (!available(variable)) {
      std::fprintf(stderr, "%s is not up: run through run_with_desktop.sh (%s)\n", variable,
                   missing_reason().c_str());
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- programs

namespace {

// Starts `argv` (looked up in PATH) with `env` added to this process's environment and its
// output discarded; its process id, or nullopt when it could not start.
std::optional<pid_t> spawn_quietly(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env = {}) {
  if (argv.empty()) return std::nullopt;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<int> run_program(const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit,
                               const std::vector<std::string>& env) {
  const auto spawned = spawn_quietly(argv, env);
  if (!spawned) return std::nullopt;
  const pid_t pid = *spawned;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if ((done < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
}

std::optional<RunningProgram> RunningProgram::start(const std::vector<std::string>& argv) {
  const auto pid = spawn_quietly(argv);
  if (!pid) return std::nullopt;
  return RunningProgram(*pid);
}

RunningProgram::~RunningProgram() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------- injector

Injector::Injector() : display_(XOpenDisplay(nullptr)) {}

Injector::~Injector() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

void Injector::sync() { XSync(display_, False); }

void Injector::move(int x, int y) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  sync();
}

void Injector::button(unsigned button, bool press) {
  XTestFakeButtonEvent(display_, button, press ? True : False, CurrentTime);
  sync();
}

void Injector::click(unsigned b) {
  button(b, true);
  button(b, false);
}

void Injector::key(KeySym keysym, bool press) {
  XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), press ? True : False,
                    CurrentTime);
  sync();
}

void Injector::press_key(KeySym keysym) {
  key(keysym, true);
  key(keysym, false);
}

void Injector::type(std::string_view text) {
  static constexpr std::string_view kShifted = "~!@#$%^&*()_+{}|:\"<>?";
  static constexpr std::string_view kUnshifted = "`1234567890-=[]\\;',./";
  for (char c : text) {
    KeySym sym = static_cast<unsigned char>(c);
    bool shift = std::isupper(static_cast<unsigned char>(c)) != 0;
    if (const auto i = kShifted.find(c); i != std::string_view::npos) {
      shift = true;
      sym = static_cast<unsigned char>(kUnshifted[i]);
    }
    if (c == ' ') sym = XK_space;
    if (std::isupper(static_cast<unsigned char>(c)) != 0) {
      sym = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (shift) key(XK_Shift_L, true);
    press_key(sym);
    if (shift) key(XK_Shift_L, false);
  }
}

// ---------------------------------------------------------------- probe window

ProbeWindow::ProbeWindow(ChildProcess c) : child_(std::make_unique<ChildProcess>(std::move(c))) {}

ProbeWindow::~ProbeWindow() {
  if (!child_) return;
  child_->stdin_pipe().reset();  // end of input: the probe quits
  if (!child_->wait_for(5s)) child_->kill_and_reap();
}

std::optional<ProbeWindow> ProbeWindow::start(std::chrono::milliseconds limit,
                                              const std::vector<std::string>& args) {
  auto spawned = ChildProcess::spawn(QV_GTK_PROBE, args, Stdio::kPipe, Stdio::kPipe, Stdio::kNull);
  if (!spawned) return std::nullopt;
  ProbeWindow probe(std::move(*spawned));
  auto ready = probe.wait_for_line("ready ", limit);
  if (!ready) return std::nullopt;
  const auto info = nlohmann::json::parse(ready->substr(6), nullptr, false);
  if (info.is_discarded()) return std::nullopt;
  const auto rect = [&info](const char* key) {
    const auto& r = info.at(key);
    return Rect{r.at(0).get<int>(), r.at(1).get<int>(), r.at(2).get<int>(), r.at(3).get<int>()};
  };
  probe.pid_ = info.at("pid").get<std::int32_t>();
  probe.button_ = rect("button");
  probe.entry_ = rect("entry");
  probe.scroller_ = rect("scroller");
  probe.page_ = rect("page");
  if (info.contains("link")) {
    probe.link_ = rect("link");
    probe.labelled_ = rect("labelled");
    probe.combo_ = rect("combo");
  }
  return probe;
}

std::optional<std::string> ProbeWindow::next_line(std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{child_->stdout_pipe().get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ProbeWindow::wait_for_line(std::string_view prefix,
                                                      std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (auto line = next_line(until)) {
    if (line->rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

bool ProbeWindow::send(std::string_view command) {
  std::string line(command);
  line += '\n';
  return qv_support::write_all(child_->stdin_pipe().get(), line).has_value();
}

// ---------------------------------------------------------------- tone

TonePlayer::TonePlayer(double hz, std::uint32_t rate) {
  thread_ = std::thread([this, hz, rate] {
    const pa_sample_spec spec{PA_SAMPLE_S16NE, rate, 2};
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "quen-lo-tests", PA_STREAM_PLAYBACK, nullptr, "tone",
                                 &spec, nullptr, nullptr, &error);
    if (s == nullptr) return;
    std::vector<std::int16_t> block(static_cast<std::size_t>(rate / 50) * 2);  // 20 ms
    std::uint64_t n = 0;
    while (!stop_.load()) {
      for (std::size_t i = 0; i < block.size(); i += 2, ++n) {
        const double t = static_cast<double>(n) / rate;
        const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * hz * t));
        block[i] = v;
        block[i + 1] = v;
      }
      if (pa_simple_write(s, block.data(), block.size() * sizeof(std::int16_t), &error) < 0) break;
      playing_.store(true);
    }
    pa_simple_free(s);
    playing_.store(false);
  });
}

TonePlayer::~TonePlayer() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

bool TonePlayer::wait_until_playing(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!playing_.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

namespace {

// The power of `samples` at `hz` (Goertzel's recurrence for one DFT bin).
double power_at(std::span<const std::int16_t> samples, std::uint32_t rate, double hz) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double s1 = 0;
  double s2 = 0;
  for (std::int16_t x : samples) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

}  // namespace

double tone_frequency(std::span<const std::int16_t> samples, std::uint32_t rate) {
  // The strongest frequency from 50 Hz to 2 kHz: 5 Hz steps, then quarter hertz around the
  // best. A spectral peak stays put where a sound server's dropped block shifts the phase.
  const auto best_between = [&](double from, double to, double step) {
    double best = 0;
    double best_power = 0;
    for (double hz = from; hz <= to; hz += step) {
      const double p = power_at(samples, rate, hz);
      if (p > best_power) {
        best_power = p;
        best = hz;
      }
    }
    return std::pair{best, best_power};
  };
  const auto [coarse, power] = best_between(50, 2000, 5);
  if (power < 1.0) return 0;  // silence
  return best_between(coarse - 5, coarse + 5, 0.25).first;
}

}  // namespace qv_platform::desktop_testing
