// What the tests on the private desktop of run_with_desktop.sh share: whether a part of
// the desktop came up, input injected through XTest, the GTK probe window as a child
// process, a tone played into the null sink, and the frequency of recorded samples.
// Link target: qv_platform_desktop_testing. Not thread-safe unless stated.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qv_platform/child_process.hpp"

namespace qv_platform::desktop_testing {

// Whether the wrapper brought up the part announced by `variable` ("QV_TEST_X11",
// "QV_TEST_A11Y", "QV_TEST_PULSE").
bool available(const char* variable);
// Why parts are missing, as the wrapper reported it.
std::string missing_reason();
// For a benchmark's main: whether every part named is up; if not, says why on standard error.
bool parts_up(std::initializer_list<const char*> variables);

#define QV_REQUIRE_DESKTOP(variable)                                               \
  do {                                                                             \
    if (!::qv_platform::desktop_testing::available(variable)) {                    \
      GTEST_SKIP() << variable << " is not up (run through run_with_desktop.sh): " \
                   << ::qv_platform::desktop_testing::missing_reason();            \
    }                                                                              \
  } while (false)

// Input injected through XTest on a connection of its own; every call returns once the
// server has processed it.
class Injector {
 public:
  Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;
  ~Injector();
  bool ok() const { return display_ != nullptr; }

  void move(int x, int y);
  void button(unsigned button, bool press);
  void click(unsigned button);
  void key(KeySym keysym, bool press);
  void press_key(KeySym keysym);  // press and release
  // Types printable ASCII, holding Shift for the characters that need it.
  void type(std::string_view text);

 private:
  void sync();
  ::Display* display_ = nullptr;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
};

// The GTK probe window (tests/helpers/gtk_probe_window.cpp) as a child process.
class ProbeWindow {
 public:
  // Starts the probe (with `args`, such as "--controls") and waits until its window is mapped
  // and active; nullopt on failure.
  static std::optional<ProbeWindow> start(std::chrono::milliseconds limit,
                                          const std::vector<std::string>& args = {});
  ProbeWindow(ProbeWindow&&) noexcept = default;
  // Ends the probe (closing its input) and reaps it.
  ~ProbeWindow();

  std::int32_t pid() const { return pid_; }
  const Rect& button() const { return button_; }
  const Rect& entry() const { return entry_; }
  const Rect& scroller() const { return scroller_; }
  const Rect& page() const { return page_; }  // the area whose socket embeds a document
  // With "--controls": the link and the button whose text is an element inside them.
  const Rect& link() const { return link_; }
  const Rect& labelled() const { return labelled_; }
  const Rect& combo() const { return combo_; }

  // Waits for an output line starting with `prefix`; the line, or nullopt on time-out.
  std::optional<std::string> wait_for_line(std::string_view prefix,
                                           std::chrono::milliseconds limit);
  // Sends one command line ("freeze 2000").
  bool send(std::string_view command);

 private:
  explicit ProbeWindow(ChildProcess child);
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point until);

  std::unique_ptr<ChildProcess> child_;
  std::string buffer_;
  std::int32_t pid_ = 0;
  Rect button_, entry_, scroller_, page_, link_, labelled_, combo_;
};

// A program of the system (another toolkit's own demo, a terminal) started with `argv` and
// ended (SIGTERM, then reaped) when destroyed. Output goes to /dev/null.
class RunningProgram {
 public:
  // Starts argv[0] (looked up in PATH); nullopt when it cannot be started.
  static std::optional<RunningProgram> start(const std::vector<std::string>& argv);
  RunningProgram(RunningProgram&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
  RunningProgram& operator=(RunningProgram&&) = delete;
  ~RunningProgram();
  std::int32_t pid() const { return pid_; }

 private:
  explicit RunningProgram(std::int32_t pid) : pid_(pid) {}
  std::int32_t pid_ = 0;
};

// Runs a program of the system (argv[0] looked up in PATH, `env` added to this process's
// environment, output to /dev/null) to its end; its exit status, or nullopt when it could not
// be started or did not end within `limit` (it is then killed).
std::optional<int> run_program(const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit,
                               const std::vector<std::string>& env = {});

// A sine tone of `hz` played into the default sink (the null sink) until destroyed.
class TonePlayer {
 public:
  explicit TonePlayer(double hz, std::uint32_t rate = 48000);
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  ~TonePlayer();
  // Whether blocks are being played (false when the server refused the stream).
  bool playing() const { return playing_.load(); }
  bool wait_until_playing(std::chrono::milliseconds limit) const;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> playing_{false};
  std::thread thread_;
};

// The frequency of the tone in `samples` (one channel, `rate` Hz): the peak of their
// spectrum between 50 Hz and 2 kHz; 0 for silence.
double tone_frequency(std::span<const std::int16_t> samples, std::uint32_t rate);

}  // namespace qv_platform::desktop_testing
