// The built application's first frames, per stored theme: from the moment its window maps until
// the page draws its card, every pixel of the window is the theme's card colour, never the web
// view's white, and the card's first frame is in the theme too. The window is read from the screen
// as another client of the display (the display of with_display.sh, which has no compositing
// manager, so the window is opaque).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// After gtest: Xlib's None, Bool and Status macros would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quen_lo_app_lib/commands/status.hpp"
#include "quen_lo_app_lib/manifest.hpp"
#include "quen_lo_app_lib/setup.hpp"
#include "qv_store/store.hpp"
#include "qv_support/testing/temp_dir.hpp"

extern char** environ;

namespace quen_lo_app_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 60s;  // a loaded machine's start; each wait ends when its event comes

struct Frame {
  int width = 0;
  int height = 0;
  std::vector<unsigned long> pixels;  // 0xRRGGBB

  bool uniform(unsigned long colour) const {
    for (unsigned long p : pixels) {
      if (p != colour) return false;
    }
    return !pixels.empty();
  }
  void save(const fs::path& file) const {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (unsigned long p : pixels) {
      const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8),
                           static_cast<char>(p)};
      out.write(rgb, 3);
    }
  }
};

std::optional<Frame> grab(Display* display, Window window) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display, window, &a) || a.map_state != IsViewable) return std::nullopt;
  // The window can change size or go between the two requests; such a frame is skipped
  // instead of Xlib's default handler ending the test.
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XImage* image = XGetImage(display, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  XSync(display, False);
  XSetErrorHandler(previous);
  if (image == nullptr) return std::nullopt;
  Frame frame{a.width, a.height, {}};
  frame.pixels.reserve(static_cast<std::size_t>(a.width) * a.height);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) frame.pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
  }
  XDestroyImage(image);
  return frame;
}

std::optional<pid_t> window_pid(Display* display, Window window) {
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::optional<pid_t> pid;
  if (XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &left, &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return pid;
}

// Waits for the next event of `display` until `until`; false when none came in time.
bool next_event(Display* display, XEvent& event, Clock::time_point until) {
  while (XPending(display) == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
  XNextEvent(display, &event);
  return true;
}

class FirstFrameTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run with_display.sh)";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  void start_app(const fs::path& data_home) {
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("QV_BACKEND_URL", "http://127.0.0.1:9", 1);
    ::setenv("QV_OLVARN_ISSUER", "http://127.0.0.1:9", 1);
    const fs::path log = data_home / "app.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    char* argv[] = {const_cast<char*>(QV_APP), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, QV_APP, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  Display* display_ = nullptr;
  pid_t pid_ = -1;
};

TEST_P(FirstFrameTest, TheWindowShowsTheStoredThemesColourUntilThePageDraws) {
  const std::string theme = GetParam();
  qv_support::testing::TempDir data("qv-first-frame");
  const fs::path app_dir = data.path() / manifest::kIdentifier;
  fs::create_directories(app_dir);
  {
    auto store = qv_store::Store::open(app_dir / kDatabaseFileName);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->set_setting("ui.theme", theme).has_value());
  }
  const qv_shell::Rgb rgb = theme_surface(theme);
  const unsigned long surface = (static_cast<unsigned long>(rgb.red) << 16) |
                                (static_cast<unsigned long>(rgb.green) << 8) | rgb.blue;

  // Watching the root window's children before the application starts, so its window's map is
  // seen and read at once.
  XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
  XSync(display_, False);
  start_app(data.path());
  const auto until = Clock::now() + kLimit;
  Window window = 0;
  XEvent event{};
  while (window == 0 && next_event(display_, event, until)) {
    if (event.type == MapNotify && window_pid(display_, event.xmap.window) == pid_) {
      window = event.xmap.window;
    }
  }
  ASSERT_NE(window, 0u) << "the application's window was not mapped";

  // Frames until the page has drawn something other than the background.
  std::vector<Frame> before_page;
  std::optional<Frame> page;
  while (!page && Clock::now() < until) {
    auto frame = grab(display_, window);
    if (!frame) continue;
    if (frame->uniform(frame->pixels.front())) {
      before_page.push_back(std::move(*frame));
    } else {
      page = std::move(*frame);
    }
  }
  const fs::path artefacts(QV_ARTEFACT_DIR);
  ASSERT_FALSE(before_page.empty()) << "no frame before the page's";
  for (std::size_t i = 0; i < before_page.size(); ++i) {
    if (!before_page[i].uniform(surface)) {
      before_page[i].save(artefacts / ("first-frame-" + theme + ".ppm"));
      ADD_FAILURE() << "frame " << i << " of " << before_page.size() << " before the page is "
                    << std::hex << before_page[i].pixels.front() << ", not the " << theme
                    << " theme's " << surface;
      break;
    }
  }
  ASSERT_TRUE(page.has_value()) << "the page did not draw";
  page->save(artefacts / ("first-page-" + theme + ".ppm"));

  // The page draws its card in the theme from its first frame, never first in its default
  // until get_theme answers; the shell and the page keep the same palette.
  const auto mostly = [](const Frame& frame) {
    std::map<unsigned long, int> counts;
    for (unsigned long p : frame.pixels) ++counts[p];
    return std::max_element(counts.begin(), counts.end(),
                            [](auto& a, auto& b) { return a.second < b.second; })
        ->first;
  };
  int other = 0;
  while (mostly(*page) != surface && Clock::now() < until) {
    ++other;
    while (!(page = grab(display_, window)) && Clock::now() < until) {
    }
    if (!page) break;
  }
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(mostly(*page), surface) << std::hex << "the page shows " << mostly(*page);
  EXPECT_EQ(other, 0) << "frames of the page in another colour before its theme's";
  std::printf("%s: %zu frames of the background, then %d of the page in another colour\n",
              theme.c_str(), before_page.size(), other);
}

INSTANTIATE_TEST_SUITE_P(Themes, FirstFrameTest, ::testing::Values("cream", "white", "dark"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quen_lo_app_lib
