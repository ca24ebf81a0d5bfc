// The built application end to end, on the private desktop of app_e2e.sh: the real executable
// with its web view, embedded page and commands, signed in against the issuer stand-in, a
// recording started and stopped through the page's own controls and the session uploaded to
// the backend stand-in. The controls are found in the page's accessibility tree (through the
// platform layer) and pressed with XTest input; results are read back from that tree, the
// database and what the backend received. Every step leaves a screenshot in the artefact
// directory, beside the logs of the application and the stand-ins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

// After gtest: Xlib's None, Bool and Status macros would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "app_window.hpp"
#include "desktop/desktop_fixture.hpp"
#include "harness.hpp"
#include "qv_platform/child_process.hpp"
#include "qv_platform/desktop.hpp"
#include "qv_schema/session_files.hpp"

extern char** environ;

namespace {

namespace files = qv_schema::session_files;
namespace fs = std::filesystem;
namespace ax = qv_platform::ax;
using namespace std::chrono_literals;
using qv_platform::desktop_testing::Injector;
using namespace qv_e2e;

constexpr auto kUploadLimit = 120s;
// A recording stops within 15 s of the close, the worker's 5 s beside it; slack for a loaded
// machine.
constexpr auto kExitLimit = 30s;

constexpr std::string_view kSessionName = "e2e take 1";

// Runs `act` on the application's top-level window, as another client of the display.
bool with_app_window(pid_t pid, const std::function<void(Display*, Window)>& act) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window w = app_window(display, pid);
  if (w != 0) act(display, w);
  XSync(display, False);
  XCloseDisplay(display);
  return w != 0;
}

// Asks the application's window to close the way a window manager does.
bool request_close(pid_t pid) {
  bool sent = false;
  const bool found = with_app_window(pid, [&](Display* display, Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(display, w, False, NoEventMask, &event) != 0;
  });
  return found && sent;
}

// Whether the screen shows anything at the centre of `target`: a window the X server has not
// had drawn yet (a new one, or one just resized to another card) is black there, while every
// control of the page is drawn in colours of its theme.
bool painted(const Found& target) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  bool drawn = false;
  if (XImage* image = XGetImage(display, DefaultRootWindow(display), target.center_x(),
                                target.center_y(), 1, 1, AllPlanes, ZPixmap)) {
    drawn = (XGetPixel(image, 0, 0) & 0xffffff) != 0;
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return drawn;
}

// The margin the page leaves around its card: none when the screen has no compositing manager,
// where the window is opaque and just the card.
int card_margin() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  const Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
  const bool composited = XGetSelectionOwner(display, selection) != 0;
  XCloseDisplay(display);
  return composited ? 8 : 0;
}

// Films the application's window from the screen, about every 10 ms, and judges each frame as
// a user would see it: the card drawn whole (its top and bottom border where they belong), or
// a window gone black, or one showing content cut off (a screen drawn for another size), or a
// card laid out for a larger window shown in the smaller one, its body scrolled.
class Film {
 public:
  enum class Kind { kWhole, kBlack, kBlank, kCut, kHeld };

  Film(pid_t pid, int margin, fs::path artefacts, std::string name = "film")
      : pid_(pid), margin_(margin), artefacts_(std::move(artefacts)), name_(std::move(name)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Film() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::size_t frames() const { return frames_.size(); }
  // The most common colour (0xRRGGBB) of the first frame the window showed, once filmed.
  std::optional<unsigned long> first_colour() const {
    if (frames_.empty()) return std::nullopt;
    return frames_.front().colour;
  }
  std::size_t count(Kind kind) const {
    return std::count_if(frames_.begin(), frames_.end(),
                         [kind](const Frame& f) { return f.kind == kind; });
  }
  // The longest time the window kept showing frames for which `bad` holds, from the first of
  // them to the next frame that is not.
  std::chrono::milliseconds longest_run(const std::function<bool(Kind)>& bad) const {
    std::chrono::milliseconds longest{0};
    const Frame* first = nullptr;  // of the run going on
    for (const auto& f : frames_) {
      if (bad(f.kind) && first == nullptr) first = &f;
      if (!bad(f.kind) && first != nullptr) {
        longest = std::max(longest,
                           std::chrono::duration_cast<std::chrono::milliseconds>(f.at - first->at));
        first = nullptr;
      }
    }
    if (first != nullptr) {
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      frames_.back().at - first->at));
    }
    return longest;
  }
  std::chrono::milliseconds longest_cut() const {
    return longest_run([](Kind k) { return k == Kind::kCut; });
  }
  std::chrono::milliseconds longest_bad_run() const {
    return longest_run([](Kind k) { return k != Kind::kWhole; });
  }
  std::string summary() const {
    return fmt(frames()) + " frames: " + fmt(count(Kind::kBlack)) + " black, " +
           fmt(count(Kind::kBlank)) + " blank, " + fmt(count(Kind::kCut)) + " cut, " +
           fmt(count(Kind::kHeld)) + " held; longest run of cut frames " +
           fmt(longest_cut().count()) + " ms, without a whole card " +
           fmt(longest_bad_run().count()) + " ms (the first bad frames of each kind are in " +
           name_ + "-<kind>-*.ppm)";
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::array<const char*, 5> kNames{"whole", "black", "blank", "cut", "held"};
  struct Frame {
    Clock::time_point at;
    Kind kind;
    unsigned long colour;  // the most common one
  };
  static std::string fmt(auto n) { return std::to_string(n); }

  void run() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    // The window may change or go between two requests; such a frame is skipped.
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Window root = DefaultRootWindow(display);
    const int screen_w = DisplayWidth(display, DefaultScreen(display));
    const int screen_h = DisplayHeight(display, DefaultScreen(display));
    Window window = app_window(display, pid_);
    while (!stopping_) {
      const auto before = place(display, window);
      if (!before) {
        window = app_window(display, pid_);
      } else {
        const auto [x, y, width, height] = *before;
        const int w = std::min(width, screen_w - x);
        const int h = std::min(height, screen_h - y);
        if (x >= 0 && y >= 0 && w > 2 * margin_ + 2 && h > 2 * margin_ + 2) {
          if (XImage* image = XGetImage(display, root, x, y, w, h, AllPlanes, ZPixmap)) {
            // A window resized or moved while it was read leaves the frame showing the desktop
            // beside it: such a frame is not one the user saw.
            if (place(display, window) == before) {
              const unsigned long colour = most_common(image);
              const Kind kind = judge(image, colour);
              frames_.push_back({Clock::now(), kind, colour});
              if (frames_.size() == 1) save(image, "first");
              const auto k = static_cast<std::size_t>(kind);
              if (kind != Kind::kWhole && saved_[k] < 6) {
                save(image, std::string(kNames[k]) + "-" + std::to_string(saved_[k]++));
              }
            }
            XDestroyImage(image);
          }
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
  }

  // Where `window` is on the screen and its size: x, y, width, height; nullopt while it is not
  // shown (the screen there shows what is beneath it).
  static std::optional<std::array<int, 4>> place(Display* display, Window window) {
    XWindowAttributes a{};
    int x = 0, y = 0;
    Window child = 0;
    if (window == 0 || !XGetWindowAttributes(display, window, &a) || a.map_state != IsViewable ||
        !XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child)) {
      return std::nullopt;
    }
    return std::array{x, y, a.width, a.height};
  }

  static unsigned long most_common(XImage* image) {
    std::unordered_map<unsigned long, int> counts;
    for (int y = 0; y < image->height; y += 3) {
      for (int x = 0; x < image->width; x += 3) ++counts[XGetPixel(image, x, y) & 0xffffff];
    }
    return std::max_element(counts.begin(), counts.end(),
                            [](auto& a, auto& b) { return a.second < b.second; })
        ->first;
  }

  // The card's surface is the most common colour; down the middle column, past the margin,
  // the first and the last pixel of another colour must be the card's border, top and bottom.
  Kind judge(XImage* image, unsigned long surface) const {
    const int w = image->width, h = image->height;
    int black = 0, samples = 0;
    for (int y = 0; y < h; y += 3) {
      for (int x = 0; x < w; x += 3) {
        black += (XGetPixel(image, x, y) & 0xffffff) == 0;
        ++samples;
      }
    }
    if (2 * black > samples) return Kind::kBlack;
    const int c = w / 2;
    auto at = [&](int y) { return XGetPixel(image, c, y) & 0xffffff; };
    // The card's shadow, a shade off the surface, is not its border.
    const auto background = [surface](unsigned long p) { return near(p, surface); };
    int top = margin_, bottom = h - 1 - margin_;
    while (top <= bottom && background(at(top))) ++top;
    while (bottom >= top && background(at(bottom))) --bottom;
    if (top > bottom) return Kind::kBlank;
    if (scroll_bar(image, surface)) return Kind::kHeld;
    const unsigned long border = at(top);
    return border != 0 && at(bottom) == border ? Kind::kWhole : Kind::kCut;
  }

  // Whether two colours are a shade apart at most (the card's surface and its shadows).
  static bool near(unsigned long p, unsigned long q) {
    int distance = 0;
    for (int shift : {0, 8, 16}) {
      distance +=
          std::abs(static_cast<int>((p >> shift) & 0xff) - static_cast<int>((q >> shift) & 0xff));
    }
    return distance <= 40;
  }

  // Whether a scroll bar stands just inside the card's right edge: a run of one colour down a
  // column there, longer than any control of the page draws, that stands out from the surface
  // (the account menu's soft shadow draws long even columns there too, a shade off it).
  bool scroll_bar(XImage* image, unsigned long surface) const {
    constexpr int kBand = 12, kRun = 40;
    const int right = image->width - 1 - margin_;
    for (int x = std::max(0, right - kBand); x < right - 1; ++x) {
      int run = 0;
      unsigned long last = surface;
      for (int y = margin_; y < image->height - margin_; ++y) {
        const unsigned long p = XGetPixel(image, x, y) & 0xffffff;
        run = !near(p, surface) && p == last ? run + 1 : 1;
        last = p;
        if (run >= kRun) return true;
      }
    }
    return false;
  }

  void save(XImage* image, const std::string& which) const {
    std::ofstream out(artefacts_ / (name_ + "-" + which + ".ppm"), std::ios::binary);
    out << "P6\n" << image->width << " " << image->height << "\n255\n";
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8),
                             static_cast<char>(p)};
        out.write(rgb, 3);
      }
    }
  }

  const pid_t pid_;
  const int margin_;
  const fs::path artefacts_;
  const std::string name_;
  std::atomic<bool> stopping_{false};
  std::vector<Frame> frames_;   // the filming thread's until stop()
  std::array<int, 5> saved_{};  // frames kept, by kind
  std::thread thread_;
};

// Whether a coloured control (a filled button) is drawn: a point inside its left end is neither
// black, nor white, nor grey, as the window shows before the page has painted it.
bool coloured(const Found& target) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  bool drawn = false;
  const int x = static_cast<int>(target.x + target.height / 2 + 4);
  if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, target.center_y(), 1, 1,
                                AllPlanes, ZPixmap)) {
    const unsigned long p = XGetPixel(image, 0, 0);
    const unsigned long r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    drawn = r != g || g != b;
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return drawn;
}

// The most common colour (0xRRGGBB) of the application's window on the screen: the card's
// surface; nullopt while it has no shown window.
std::optional<unsigned long> window_colour(pid_t pid) {
  std::optional<unsigned long> colour;
  with_app_window(pid, [&](Display* display, Window w) {
    XWindowAttributes a{};
    int x = 0, y = 0;
    Window child = 0;
    if (!XGetWindowAttributes(display, w, &a) || a.map_state != IsViewable ||
        !XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &x, &y, &child)) {
      return;
    }
    if (XImage* image = XGetImage(display, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
      std::unordered_map<unsigned long, int> counts;
      for (int j = 0; j < image->height; j += 3) {
        for (int i = 0; i < image->width; i += 3) ++counts[XGetPixel(image, i, j) & 0xffffff];
      }
      colour = std::max_element(counts.begin(), counts.end(), [](auto& l, auto& r) {
                 return l.second < r.second;
               })->first;
      XDestroyImage(image);
    }
  });
  return colour;
}

// The card's surface in each theme.
constexpr unsigned long kCreamSurface = 0xfffff0;
constexpr unsigned long kDarkSurface = 0x18181d;

// A session row of the database.
struct SessionRow {
  std::string id;
  std::string state;
  std::int64_t duration_ms = 0;
  bool uploaded = false;
};

std::optional<SessionRow> session_named(const fs::path& db_path, std::string_view name) {
  sqlite3* db = nullptr;
  std::optional<SessionRow> row;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT id, state, duration_ms, uploaded FROM sessions "
                           "WHERE task_instruction = ?1",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        row = SessionRow{reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                         sqlite3_column_int64(stmt, 2), sqlite3_column_int(stmt, 3) != 0};
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return row;
}

// The folder for screenshots and logs; a run under another window manager is given its own.
fs::path artefacts_folder() {
  const char* dir = std::getenv("QV_E2E_ARTEFACTS");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path(QV_E2E_ARTEFACTS);
}

class AppEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_DESKTOP("QV_TEST_X11");
    QV_REQUIRE_DESKTOP("QV_TEST_A11Y");
    const char* data_home = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data_home, nullptr) << "run through app_e2e.sh, which gives the test its own data";
    data_dir_ = fs::path(data_home) / "com.olvarn.quenlo";
    ASSERT_STREQ(std::getenv("QV_E2E_KEYRING"), "1")
        << "the wrapper's keyring did not start (run through app_e2e.sh)";
    // Emptied once per run, so every test's screenshots and logs stay beside each other.
    static const bool emptied = [this] {
      std::error_code ec;
      fs::remove_all(artefacts_, ec);
      return true;
    }();
    (void)emptied;
    fs::create_directories(artefacts_);
  }

  // The whole root window, kept as the step's artefact once `shown` is drawn on screen (the
  // accessibility tree may name it before the web view has painted it).
  void screenshot(std::string_view step, const std::optional<Found>& shown) {
    if (shown) {
      EXPECT_TRUE(eventually(kStepLimit, [&] { return painted(*shown); }))
          << shown->title << " is not drawn on screen at " << shown->center_x() << ","
          << shown->center_y() << " (" << step << ")";
    }
    const auto file = artefacts_ / (std::string(step) + ".png");
    auto ran = qv_platform::run_collect("import", {"-window", "root", file.string()}, 20s);
    EXPECT_TRUE(ran && ran->status && WIFEXITED(*ran->status) && WEXITSTATUS(*ran->status) == 0)
        << "no screenshot of " << step;
  }

  void click(const Found& target) {
    input_.move(target.center_x(), target.center_y());
    input_.click(1);
  }

  std::string app_log() const { return read_file(artefacts_ / "app.log"); }

  const fs::path artefacts_ = artefacts_folder();
  fs::path data_dir_;
  Injector input_;
};

TEST_F(AppEndToEnd, SignsInRecordsAndUploadsASessionThroughThePage) {
  ASSERT_TRUE(input_.ok());

  // The stand-ins of the sign-in issuer and the upload backend, on loopback.
  auto issuer =
      Process::start(QV_E2E_ISSUER, {}, artefacts_ / "issuer.out", artefacts_ / "issuer.err");
  auto backend =
      Process::start(QV_E2E_BACKEND, {}, artefacts_ / "backend.out", artefacts_ / "backend.err");
  ASSERT_TRUE(issuer && backend);
  const auto issuer_url = first_line(artefacts_ / "issuer.out");
  const auto backend_url = first_line(artefacts_ / "backend.out");
  ASSERT_TRUE(issuer_url && backend_url) << "a stand-in did not start";

  // The network the application sees, which the test takes down and up again.
  auto portal = Process::start(QV_E2E_NETWORK_PORTAL, {}, artefacts_ / "portal.out",
                               artefacts_ / "portal.err");
  ASSERT_TRUE(portal && first_line(artefacts_ / "portal.out"))
      << "the network portal did not start";

  point_at_standins(*issuer_url, *backend_url);
  ::setenv("GTK_USE_PORTAL", "1", 1);
  auto app = Process::start(QV_E2E_APP, {}, artefacts_ / "app.log", artefacts_ / "app.log");
  ::unsetenv("GTK_USE_PORTAL");
  ASSERT_TRUE(app);
  Page page(app->pid());
  ASSERT_TRUE(page.attach()) << "the application exposed no accessibility tree\n" << app_log();
  // Without a compositing manager the window is opaque and just the card.
  const int margin = card_margin();

  // Sign-in screen: "Continue with Olvarn" signs in through the stand-in browser.
  auto sign_in = page.wait_for("AXButton", "Continue with Olvarn", kStartLimit);
  screenshot("01-sign-in", sign_in);
  ASSERT_TRUE(sign_in) << "no sign-in screen\n" << app_log();
  // From here on, every frame of the window is judged.
  ASSERT_TRUE(eventually(kStepLimit, [&] { return coloured(*sign_in); }))
      << "the sign-in button is not drawn\n"
      << app_log();
  Film film(app->pid(), margin, artefacts_);
  click(*sign_in);

  // Every permission is granted on X11, so the idle screen follows, its window 344 wide and
  // the margins.
  auto record = page.wait_for("AXButton", "Record");
  screenshot("02-idle", record);
  ASSERT_TRUE(record) << "no idle screen after signing in\n" << app_log();
  EXPECT_TRUE(page.wait_for_window_width(344 + 2 * margin))
      << "the window does not follow the card";
  EXPECT_TRUE(page.find("AXComboBox", "Account menu")) << "no account menu when signed in";
  // What the recorder names as a click's target: the page's control under the pointer.
  auto system_wide = qv_platform::linux_desktop()->create_system_wide_element();
  ASSERT_NE(system_wide, nullptr);
  auto hit = system_wide->copy_element_at_position(static_cast<float>(record->center_x()),
                                                   static_cast<float>(record->center_y()));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(text_attr(**hit, "AXRole"), "AXButton");
  EXPECT_EQ(text_attr(**hit, "AXTitle"), "Record");

  // Settings and Back, Permissions and Continue: the window follows each card, and the idle
  // card comes back whole, its window as high as before (the film judges every frame
  // meanwhile). The theme changes on the way, so the rest runs in the dark one.
  const auto idle_size = page.window_size();
  ASSERT_TRUE(idle_size) << "no size of the application's window";
  const auto from_menu = [&](std::string_view item) {
    auto menu = page.wait_for("AXComboBox", "Account menu");
    if (!menu) return false;
    click(*menu);
    // Off the button before its tool tip opens: a window of its own over the card, which the
    // film would take for part of the card.
    input_.move(static_cast<int>(menu->x) - 120, menu->center_y());
    auto entry = page.wait_for("AXMenuItem", item);
    if (!entry) return false;
    click(*entry);
    return true;
  };
  const auto idle_again = [&](std::string_view step, std::string_view shot) {
    auto shown = page.wait_for("AXButton", "Record");
    EXPECT_TRUE(shown) << "no idle screen after " << step << "\n" << app_log();
    std::optional<std::pair<double, double>> size;
    EXPECT_TRUE(eventually(kStepLimit,
                           [&] {
                             size = page.window_size();
                             return size == idle_size;
                           }))
        << "after " << step << " the window is " << (size ? size->second : 0) << " high, not "
        << idle_size->second << ": the idle card is cut";
    screenshot(shot, shown);
  };
  const auto back_button = [](const std::string& t) {
    return lower(t).find("back") != std::string::npos;
  };

  ASSERT_TRUE(from_menu("Settings")) << "no Settings in the account menu\n" << app_log();
  auto back = page.wait_for("AXButton", back_button);
  ASSERT_TRUE(back) << "no Settings screen\n" << app_log();
  EXPECT_TRUE(eventually(kStepLimit, [&] {
    const auto size = page.window_size();
    return size && size->second < idle_size->second;
  })) << "the window does not shrink to the Settings card";
  for (const auto& [label, surface, shot] :
       {std::tuple{"Cream", kCreamSurface, "02a-settings-cream"},
        std::tuple{"Charcoal Dark", kDarkSurface, "02b-settings-dark"}}) {
    auto choice = page.wait_for("AXRadioButton", label);
    ASSERT_TRUE(choice) << "no theme " << label;
    click(*choice);
    EXPECT_TRUE(eventually(kStepLimit, [&] { return window_colour(app->pid()) == surface; }))
        << "the card is not drawn in " << label;
    screenshot(shot, choice);
  }
  back = page.wait_for("AXButton", back_button);
  ASSERT_TRUE(back);
  click(*back);
  idle_again("Back from Settings", "02c-idle-after-back");

  // Escape leaves Settings too (the focus is in the page after the screen change).
  ASSERT_TRUE(from_menu("Settings"));
  ASSERT_TRUE(page.wait_for("AXButton", back_button)) << "no Settings screen";
  input_.press_key(XK_Escape);
  idle_again("Escape on Settings", "02d-idle-after-escape");

  ASSERT_TRUE(from_menu("Permissions")) << "no Permissions in the account menu";
  auto next = page.wait_for("AXButton", "Continue");
  screenshot("02e-permissions", next);
  ASSERT_TRUE(next) << "no permissions screen\n" << app_log();
  click(*next);
  idle_again("Continue on the permissions screen", "02f-idle-after-continue");

  // The field labelled Name (WebKitGTK names it by the label and its value) takes a name.
  auto field = page.wait_for("AXTextField",
                             [](const std::string& t) { return lower(t).starts_with("name"); });
  ASSERT_TRUE(field) << "no Name field";
  click(*field);
  input_.key(XK_Control_L, true);
  input_.press_key(XK_a);
  input_.key(XK_Control_L, false);
  input_.type(kSessionName);
  EXPECT_TRUE(
      eventually(10s, [&] { return text_attr(*field->element, "AXValue") == kSessionName; }))
      << "the field holds '" << text_attr(*field->element, "AXValue") << "'";
  screenshot("03-named", field);

  // Record: the recording screen, its card 300 wide, while ffmpeg captures the display.
  record = page.wait_for("AXButton", "Record");
  ASSERT_TRUE(record);
  click(*record);
  auto stop = page.wait_for("AXButton", "Stop");
  ASSERT_TRUE(stop) << "no recording screen after Record\n" << app_log();
  EXPECT_TRUE(page.wait_for_window_width(300 + 2 * margin))
      << "the window does not follow the recording card";
  std::optional<SessionRow> row;
  ASSERT_TRUE(eventually(kStepLimit,
                         [&] {
                           row = session_named(data_dir_ / "quen-lo.db", kSessionName);
                           if (!row) return false;
                           std::error_code ec;
                           const auto size =
                               fs::file_size(data_dir_ / "sessions" / row->id / files::kVideo, ec);
                           return !ec && size > 0;
                         }))
      << "no video is being captured for the session\n"
      << app_log();
  EXPECT_EQ(row->state, "Recording");
  screenshot("04-recording", stop);

  // Stop: the idle screen lists the session, which the worker uploads ("Submitted").
  stop = page.wait_for("AXButton", "Stop");
  ASSERT_TRUE(stop);
  click(*stop);
  const auto listed = [&](std::string_view status) {
    return page.wait_for(
        "AXGroup",
        [status](const std::string& t) {
          const std::string title = lower(t);
          return title.find(kSessionName) != std::string::npos &&
                 (status.empty() || title.find(status) != std::string::npos);
        },
        status.empty() ? kStepLimit : kUploadLimit);
  };
  auto session = listed("");
  screenshot("05-stopped", session);
  ASSERT_TRUE(session) << "the session is not listed after Stop\n" << app_log();
  EXPECT_TRUE(page.wait_for_window_width(344 + 2 * margin));
  session = listed("submitted");
  screenshot("06-submitted", session);
  ASSERT_TRUE(session) << "the session was not shown as submitted\n" << app_log();

  // Off the network: the offline screen; back on: the idle screen again.
  ::kill(portal->pid(), SIGUSR1);
  auto retry = page.wait_for("AXButton", "Retry");
  screenshot("07-offline", retry);
  EXPECT_TRUE(retry) << "no offline screen when the network went down\n" << app_log();
  ::kill(portal->pid(), SIGUSR1);
  record = page.wait_for("AXButton", "Record");
  screenshot("08-online", record);
  EXPECT_TRUE(record) << "no idle screen when the network came back\n" << app_log();

  // No frame went black, showed a card cut off, or a card laid out for a larger window
  // scrolled in the smaller one: a window that changes size keeps its last whole image until
  // the page has drawn the new size. What a grown window uncovers shows its theme colour until
  // then: how long depends on the machine's load, so that is not bounded.
  film.stop();
  EXPECT_EQ(film.count(Film::Kind::kBlack), 0u) << film.summary();
  EXPECT_EQ(film.count(Film::Kind::kCut), 0u) << film.summary();
  EXPECT_EQ(film.count(Film::Kind::kHeld), 0u) << film.summary();
  std::cout << "film: " << film.summary() << "\n";

  row = session_named(data_dir_ / "quen-lo.db", kSessionName);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->uploaded);
  EXPECT_GT(row->duration_ms, 0);
  EXPECT_EQ(row->state, "Submitted");

  // A close request ends the application cleanly.
  ASSERT_TRUE(request_close(app->pid())) << "no window of the application to close";
  const auto status = app->wait_for(30s);
  ASSERT_TRUE(status) << "the application did not end after a close request\n" << app_log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app_log();
  // Recording itself (its accessibility snapshots read this very window) leaves no critical
  // warning of GTK, GLib or ATK behind.
  EXPECT_EQ(app_log().find("CRITICAL"), std::string::npos) << app_log();

  // The backend stand-in names, as it stops, the objects it received.
  backend->stop(10s);
  const std::string received = read_file(artefacts_ / "backend.err");
  for (const char* file : {"video.mp4", "events.jsonl", "metadata.json"}) {
    EXPECT_NE(received.find("received sessions/local-contributor/" + row->id + "/" + file),
              std::string::npos)
        << file << " did not reach the backend:\n"
        << received;
  }
}

// Every way the application can end, during a recording: the recording must be kept and no
// capture process may outlive the application.
enum class Ending {
  kWindowClose,
  kSigterm,
  kSigint,
  kSighup,
  kWindowDestroyed,  // by another client
  kConnectionKilled,
  kSigkillThenStart,
};

struct EndingCase {
  Ending ending;
  std::string_view name;  // also the session's name
};

// The processes whose command line names `path` (a capture writing there, or its wrapper).
std::vector<pid_t> processes_naming(const fs::path& path) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(path.string()) != std::string::npos) found.push_back(std::stoi(pid));
  }
  return found;
}

// The duration ffprobe reads from `video`, or nullopt when it cannot read it.
std::optional<double> probed_seconds(const fs::path& video) {
  auto ran = qv_platform::run_collect("ffprobe",
                                      {"-v", "error", "-show_entries", "format=duration", "-of",
                                       "default=noprint_wrappers=1:nokey=1", video.string()},
                                      30s);
  if (!ran || !ran->status || !WIFEXITED(*ran->status) || WEXITSTATUS(*ran->status) != 0) {
    return std::nullopt;
  }
  try {
    return std::stod(ran->out);
  } catch (...) {
    return std::nullopt;
  }
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AppEndings : public AppEndToEnd {
 protected:
  void SetUp() override {
    AppEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(input_.ok());
    if (auto p = Process::start(QV_E2E_ISSUER, {}, artefacts_ / "issuer.out",
                                artefacts_ / "issuer.err")) {
      issuer_.emplace(std::move(*p));
    }
    if (auto p = Process::start(QV_E2E_BACKEND, {}, artefacts_ / "backend.out",
                                artefacts_ / "backend.err")) {
      backend_.emplace(std::move(*p));
    }
    ASSERT_TRUE(issuer_ && backend_);
    const auto issuer_url = first_line(artefacts_ / "issuer.out");
    const auto backend_url = first_line(artefacts_ / "backend.out");
    ASSERT_TRUE(issuer_url && backend_url) << "a stand-in did not start";
    point_at_standins(*issuer_url, *backend_url);
  }

  // A start and an end of the application, which settles what the last run left.
  void settle_with_next_start(std::string_view name) {
    const fs::path next_log = artefacts_ / (std::string(name) + " next start.log");
    auto next = start_signed_in(next_log);
    ASSERT_TRUE(next);
    ::kill(next->pid(), SIGTERM);
    EXPECT_TRUE(next->wait_for(kExitLimit)) << read_file(next_log);
  }

  // A recording that could not stop within the shutdown's bound (a loaded machine) is left as
  // a killed process leaves it: the next start settles it.
  void settle_if_cut_short(const fs::path& log, std::string_view name) {
    if (read_file(log).find("recording did not stop within") != std::string::npos) {
      settle_with_next_start(name);
    }
  }

  // Starts the application, signed in (signing in when it asks), on its idle screen.
  std::optional<Process> start_signed_in(const fs::path& log) {
    auto app = Process::start(QV_E2E_APP, {}, log, log);
    if (!app) return std::nullopt;
    Page page(app->pid());
    EXPECT_TRUE(page.attach()) << "no accessibility tree\n" << read_file(log);
    std::optional<Found> record;
    std::optional<Found> sign_in;
    eventually(kStartLimit, [&] {
      record = page.find("AXButton", "Record");
      if (!record) sign_in = page.find("AXButton", "Continue with Olvarn");
      return record || sign_in;
    });
    if (!record && sign_in) {
      sign_in = page.wait_for("AXButton", "Continue with Olvarn");
      if (sign_in) click(*sign_in);
    }
    EXPECT_TRUE(page.wait_for("AXButton", "Record")) << "not signed in\n" << read_file(log);
    return app;
  }

  // Names a session `name` and starts recording it; its row once the video is being written.
  std::optional<SessionRow> record(pid_t pid, std::string_view name, const fs::path& log) {
    Page page(pid);
    if (!page.attach()) {
      ADD_FAILURE() << "no accessibility tree\n" << read_file(log);
      return std::nullopt;
    }
    auto field = page.wait_for("AXTextField",
                               [](const std::string& t) { return lower(t).starts_with("name"); });
    if (!field) {
      ADD_FAILURE() << "no name field\n" << read_file(log);
      return std::nullopt;
    }
    // Cleared with End and BackSpace, keys every window manager passes on (Control+A did not
    // reach the page under openbox).
    click(*field);
    input_.press_key(XK_End);
    for (std::size_t n = text_attr(*field->element, "AXValue").size(); n > 0; --n) {
      input_.press_key(XK_BackSpace);
    }
    input_.type(name);
    if (!eventually(10s, [&] { return text_attr(*field->element, "AXValue") == name; })) {
      ADD_FAILURE() << "the name field holds \"" << text_attr(*field->element, "AXValue")
                    << "\", not the name typed";
      return std::nullopt;
    }
    auto button = page.wait_for("AXButton", "Record");
    if (!button) {
      ADD_FAILURE() << "no Record button\n" << read_file(log);
      return std::nullopt;
    }
    click(*button);
    std::optional<SessionRow> row;
    if (!eventually(kStepLimit, [&] {
          row = session_named(data_dir_ / "quen-lo.db", name);
          return row && row->state == "Recording";
        })) {
      ADD_FAILURE() << "no recording started\n" << read_file(log);
      return std::nullopt;
    }
    return row;
  }

  std::optional<Process> issuer_;
  std::optional<Process> backend_;
};

TEST_F(AppEndings, EveryEndingKeepsTheRecordingAndLeavesNoCapture) {
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr EndingCase kCases[] = {
      {Ending::kWindowClose, "ended by window close"},
      {Ending::kSigterm, "ended by sigterm"},
      {Ending::kSigint, "ended by sigint"},
      {Ending::kSighup, "ended by sighup"},
      {Ending::kWindowDestroyed, "ended by window destroyed"},
      {Ending::kConnectionKilled, "ended by x connection killed"},
      {Ending::kSigkillThenStart, "ended by sigkill"},
  };
  constexpr auto kNoCaptureLimit = 5s;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path log = artefacts_ / (std::string(c.name) + ".log");
    auto app = start_signed_in(log);
    ASSERT_TRUE(app);
    const auto started = std::chrono::steady_clock::now();
    auto row = record(app->pid(), c.name, log);
    ASSERT_TRUE(row) << read_file(log);
    const fs::path dir = data_dir_ / "sessions" / row->id;
    const fs::path video = dir / files::kVideo;
    const fs::path events = dir / files::kEvents;

    // The encoder holds a still screen's small frames until its buffer fills, so the file
    // shows only that the capture runs (its header is written); the recording then lasts a few
    // seconds of its own.
    ASSERT_TRUE(eventually(kStepLimit,
                           [&] {
                             std::error_code ec;
                             return fs::file_size(video, ec) > 0 && !ec;
                           }))
        << "no video is being captured\n"
        << read_file(log);
    const auto capturing = std::chrono::steady_clock::now();
    // Input during the recording, for event lines to be written.
    for (int i = 0; i < 4; ++i) input_.move(40 + 30 * i, 40 + 20 * i);
    EXPECT_TRUE(eventually(kStepLimit, [&] {
      return count_of(read_file(events), "\"type\":\"mouse_move\"") > 0;
    })) << "the pointer's moves were not recorded";
    EXPECT_FALSE(processes_naming(video).empty()) << "no capture process while recording";

    constexpr auto kRecorded = 3s;
    std::this_thread::sleep_until(capturing + kRecorded);  // the length of the take itself
    const std::string events_before = read_file(events);
    switch (c.ending) {
      case Ending::kWindowClose:
        ASSERT_TRUE(request_close(app->pid()));
        break;
      case Ending::kSigterm:
        ::kill(app->pid(), SIGTERM);
        break;
      case Ending::kSigint:
        ::kill(app->pid(), SIGINT);
        break;
      case Ending::kSighup:
        ::kill(app->pid(), SIGHUP);
        break;
      case Ending::kWindowDestroyed:
        ASSERT_TRUE(
            with_app_window(app->pid(), [](Display* d, Window w) { XDestroyWindow(d, w); }));
        break;
      case Ending::kConnectionKilled:
        ASSERT_TRUE(with_app_window(app->pid(), [](Display* d, Window w) { XKillClient(d, w); }));
        break;
      case Ending::kSigkillThenStart:
        ::kill(app->pid(), SIGKILL);
        break;
    }
    const auto status = app->wait_for(kExitLimit);
    ASSERT_TRUE(status) << "the application did not end\n" << read_file(log);
    if (c.ending == Ending::kConnectionKilled) {
      EXPECT_TRUE(WIFEXITED(*status)) << read_file(log);
    } else if (c.ending != Ending::kSigkillThenStart) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(log);
    }
    EXPECT_TRUE(eventually(kNoCaptureLimit, [&] { return processes_naming(video).empty(); }))
        << "a capture process outlived the application";
    const auto capture_gone = std::chrono::steady_clock::now();
    // At most from the page's start to the capture's end (which may come after the application's).
    const double recorded = std::chrono::duration<double>(capture_gone - started).count();
    const auto seconds = probed_seconds(video);
    ASSERT_TRUE(seconds) << "ffprobe cannot read " << video;
    EXPECT_GE(*seconds, 0.5 * std::chrono::duration<double>(kRecorded).count());
    EXPECT_LE(*seconds, recorded + 2.0);
    const std::string events_after = read_file(events);
    EXPECT_TRUE(events_after.starts_with(events_before))
        << "event lines written before the end are gone";

    if (c.ending == Ending::kSigkillThenStart) {
      settle_with_next_start(c.name);
    } else {
      settle_if_cut_short(log, c.name);
    }
    const auto after = session_named(data_dir_ / "quen-lo.db", c.name);
    ASSERT_TRUE(after);
    EXPECT_NE(after->state, "Recording");
    EXPECT_GT(after->duration_ms, 0);
  }
}

// The stored theme of the settings table as the store keeps it (a JSON string), or "" when none
// is stored.
std::string stored_theme(const fs::path& db_path) {
  sqlite3* db = nullptr;
  std::string theme;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = 'ui.theme'", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      theme = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return theme;
}

// A start after a theme was chosen shows that theme's colour from its very first frame, never a
// white or black window until the page has drawn.
// PENDING THE SHELL'S PART: this fails (a white first frame) until the shell reads the stored
// theme natively and gives the window and web view its colour before the page loads; that
// change is made on the native side, apart from the page.
TEST_F(AppEndings, TheFirstFrameIsTheStoredThemesColour) {
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path log = artefacts_ / "first frame, choosing.log";
  auto app = start_signed_in(log);
  ASSERT_TRUE(app);
  {
    Page page(app->pid());
    ASSERT_TRUE(page.attach());
    auto menu = page.wait_for("AXComboBox", "Account menu");
    ASSERT_TRUE(menu);
    click(*menu);
    auto settings = page.wait_for("AXMenuItem", "Settings");
    ASSERT_TRUE(settings);
    click(*settings);
    auto dark = page.wait_for("AXRadioButton", "Charcoal Dark");
    ASSERT_TRUE(dark) << read_file(log);
    click(*dark);
    ASSERT_TRUE(eventually(kStepLimit,
                           [&] { return stored_theme(data_dir_ / "quen-lo.db") == "\"dark\""; }))
        << "the chosen theme was not stored\n"
        << read_file(log);
  }
  ASSERT_TRUE(request_close(app->pid()));
  ASSERT_TRUE(app->wait_for(30s)) << read_file(log);

  const fs::path next_log = artefacts_ / "first frame.log";
  auto next = Process::start(QV_E2E_APP, {}, next_log, next_log);
  ASSERT_TRUE(next);
  Film film(next->pid(), card_margin(), artefacts_, "first-start-film");
  Page page(next->pid());
  ASSERT_TRUE(page.attach());
  auto record = page.wait_for("AXButton", "Record", kStartLimit);
  ASSERT_TRUE(record) << "no idle screen\n" << read_file(next_log);
  film.stop();
  std::cout << "first start: " << film.summary() << "\n";
  ASSERT_TRUE(film.first_colour()) << "no frame of the window was filmed";
  EXPECT_EQ(*film.first_colour(), kDarkSurface)
      << "the first frame is #" << std::hex << *film.first_colour()
      << ", not the dark theme's surface (first-start-film-first.ppm): does the shell paint "
         "the stored theme's colour before the page loads?";
  EXPECT_EQ(film.count(Film::Kind::kBlack), 0u) << film.summary();
  ::kill(next->pid(), SIGTERM);
  EXPECT_TRUE(next->wait_for(30s)) << read_file(next_log);
}

// Every text the application's accessibility tree shows (titles, values, descriptions).
std::string shown_text(pid_t pid) {
  auto app = qv_platform::linux_desktop()->create_application_element(pid);
  if (app == nullptr) return {};
  std::string out;
  std::deque<std::pair<ax::AxElementRef, int>> queue{{app, 0}};
  for (std::size_t visited = 0; !queue.empty() && visited < 400; ++visited) {
    auto [e, depth] = std::move(queue.front());
    queue.pop_front();
    for (const char* attribute : {"AXTitle", "AXValue", "AXDescription"}) {
      out += text_attr(*e, attribute);
      out += '\n';
    }
    if (depth >= 16) continue;
    if (auto children = e->copy_attribute_value("AXChildren")) {
      for (auto& c : children->items) {
        if (c.element) queue.emplace_back(std::move(c.element), depth + 1);
      }
    }
  }
  return out;
}

// The title of the top-level window of `pid`, or nullopt while it has none.
std::optional<std::string> window_title(pid_t pid) {
  std::optional<std::string> title;
  with_app_window(pid, [&](Display* display, Window w) {
    char* name = nullptr;
    if (XFetchName(display, w, &name) && name != nullptr) title = name;
    if (name != nullptr) XFree(name);
  });
  return title;
}

std::string all_sessions_in(const fs::path& db_path, std::string_view state) {
  sqlite3* db = nullptr;
  std::string ids;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id FROM sessions WHERE state = ?1", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, state.data(), static_cast<int>(state.size()), SQLITE_TRANSIENT);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        ids += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        ids += ' ';
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return ids;
}

// The attempts of every upload job of `session`, in job order.
std::vector<std::int64_t> job_attempts(const fs::path& db_path, const std::string& session) {
  sqlite3* db = nullptr;
  std::vector<std::int64_t> attempts;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT attempts FROM upload_jobs WHERE session_id = ?1 ORDER BY id",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, session.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(stmt) == SQLITE_ROW) attempts.push_back(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return attempts;
}

// A second start on the same data while the first records: it hands over to the first and
// ends, and the first one's recording, row and files are left exactly as they were.
TEST_F(AppEndings, SecondStartWhileRecordingHandsOverAndLeavesTheRecordingAlone) {
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr std::string_view kName = "recording during a second start";
  const fs::path log = artefacts_ / "second start first.log";
  auto first = start_signed_in(log);
  ASSERT_TRUE(first);
  auto row = record(first->pid(), kName, log);
  ASSERT_TRUE(row);
  const fs::path dir = data_dir_ / "sessions" / row->id;
  const std::string metadata = read_file(dir / files::kMetadata);
  ASSERT_FALSE(metadata.empty());

  const fs::path second_log = artefacts_ / "second start.log";
  auto second = Process::start(QV_E2E_APP, {}, second_log, second_log);
  ASSERT_TRUE(second);
  const auto status = second->wait_for(kStepLimit);
  ASSERT_TRUE(status) << "the second start did not end\n" << read_file(second_log);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(second_log);
  EXPECT_NE(read_file(second_log).find("handed over to the running instance"), std::string::npos)
      << read_file(second_log);
  EXPECT_TRUE(eventually(kStepLimit, [&] {
    return read_file(log).find("a second start handed over") != std::string::npos;
  })) << read_file(log);
  EXPECT_EQ(read_file(second_log).find("settled"), std::string::npos) << read_file(second_log);

  const auto during = session_named(data_dir_ / "quen-lo.db", kName);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->state, "Recording");
  EXPECT_EQ(during->duration_ms, row->duration_ms);
  EXPECT_EQ(read_file(dir / files::kMetadata), metadata);
  EXPECT_FALSE(processes_naming(dir / files::kVideo).empty()) << "the first recording stopped";
  Page page(first->pid());
  ASSERT_TRUE(page.attach());
  EXPECT_TRUE(page.wait_for("AXButton", "Stop")) << "the first left its recording";

  ASSERT_TRUE(request_close(first->pid()));
  ASSERT_TRUE(first->wait_for(kExitLimit)) << read_file(log);
  EXPECT_TRUE(eventually(5s, [&] { return processes_naming(dir / files::kVideo).empty(); }));
  settle_if_cut_short(log, kName);
  const auto after = session_named(data_dir_ / "quen-lo.db", kName);
  ASSERT_TRUE(after);
  EXPECT_NE(after->state, "Recording") << read_file(log);
  EXPECT_EQ(all_sessions_in(data_dir_ / "quen-lo.db", "Recording"), "");
}

// A backend that forgets each multipart upload it starts (as a lifecycle rule aborting it
// would): every file is uploaded all the same under a new upload id, without spending the
// jobs' attempts.
TEST_F(AppEndings, BackendThatForgetsTheUploadIdStillGetsTheWholeSession) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("QV_STANDIN_FORGET_UPLOADS", "1", 1);
  auto forgetful = Process::start(QV_E2E_BACKEND, {}, artefacts_ / "forgetful.out",
                                  artefacts_ / "forgetful.err");
  ::unsetenv("QV_STANDIN_FORGET_UPLOADS");
  ASSERT_TRUE(forgetful);
  const auto url = first_line(artefacts_ / "forgetful.out");
  ASSERT_TRUE(url);
  ::setenv("QV_BACKEND_URL", url->c_str(), 1);

  constexpr std::string_view kName = "uploaded to a forgetful backend";
  const fs::path log = artefacts_ / "forgetful backend.log";
  auto app = start_signed_in(log);
  ASSERT_TRUE(app);
  auto row = record(app->pid(), kName, log);
  ASSERT_TRUE(row);
  const fs::path video = data_dir_ / "sessions" / row->id / files::kVideo;
  // A take with video in it: ffmpeg has reported encoded frames to the sync log.
  const fs::path sync_log = video.parent_path() / files::kVideoSync;
  ASSERT_TRUE(eventually(kStepLimit, [&] {
    std::error_code ec;
    return fs::file_size(sync_log, ec) > 0 && !ec;
  })) << read_file(log);
  Page page(app->pid());
  ASSERT_TRUE(page.attach());
  auto stop = page.wait_for("AXButton", "Stop");
  ASSERT_TRUE(stop);
  click(*stop);
  EXPECT_TRUE(eventually(kUploadLimit, [&] {
    const auto now = session_named(data_dir_ / "quen-lo.db", kName);
    return now && now->uploaded;
  })) << read_file(log);
  EXPECT_NE(read_file(log).find("starting it again from part 1"), std::string::npos)
      << read_file(log);
  const auto attempts = job_attempts(data_dir_ / "quen-lo.db", row->id);
  EXPECT_FALSE(attempts.empty());
  for (const auto a : attempts) EXPECT_EQ(a, 0);

  ASSERT_TRUE(request_close(app->pid()));
  ASSERT_TRUE(app->wait_for(30s)) << read_file(log);
  EXPECT_TRUE(processes_naming(video).empty());
  forgetful->stop(10s);
  const std::string received = read_file(artefacts_ / "forgetful.err");
  for (const char* file : {"video.mp4", "events.jsonl", "metadata.json"}) {
    EXPECT_NE(received.find("received sessions/local-contributor/" + row->id + "/" + file),
              std::string::npos)
        << file << " did not reach the backend:\n"
        << received;
  }
  EXPECT_EQ(all_sessions_in(data_dir_ / "quen-lo.db", "Recording"), "");
}

// A database the application cannot use at start (random bytes, a file cut short, one locked
// by another process): a window names the reason and the file, the application ends once it is
// closed, and the file is exactly as it was.
TEST_F(AppEndings, UnusableDatabaseAtStartIsShownWithItsPathAndKept) {
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path db = data_dir_ / "quen-lo.db";
  const fs::path kept = data_dir_ / "quen-lo.db.kept";
  {
    // A database with rows in it, to be damaged and locked below.
    const fs::path log = artefacts_ / "unusable database setup.log";
    auto app = start_signed_in(log);
    ASSERT_TRUE(app);
    ASSERT_TRUE(request_close(app->pid()));
    ASSERT_TRUE(app->wait_for(30s)) << read_file(log);
  }
  std::error_code ec;
  fs::rename(db, kept, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string sound = read_file(kept);
  ASSERT_GT(sound.size(), 4096u);
  std::string random(16384, '\0');
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919) >> 3);

  struct Case {
    std::string_view name;
    std::string content;
    bool lock;
    std::vector<std::string_view> reasons;  // one of them is shown
  };
  const Case cases[] = {
      {"random bytes", random, false, {"file is not a database"}},
      {"cut short", sound.substr(0, sound.size() / 2 + 100), false, {"damaged", "malformed"}},
      {"locked", sound, true, {"database is locked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(db, std::ios::binary | std::ios::trunc) << c.content; }
    sqlite3* holder = nullptr;
    if (c.lock) {
      ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    const fs::path log = artefacts_ / ("database " + std::string(c.name) + ".log");
    auto app = Process::start(QV_E2E_APP, {}, log, log);
    ASSERT_TRUE(app);
    std::optional<std::string> title;
    EXPECT_TRUE(eventually(kStartLimit,
                           [&] {
                             title = window_title(app->pid());
                             return title && title->find("cannot start") != std::string::npos;
                           }))
        << "no window with the reason\n"
        << read_file(log);
    std::string shown;
    EXPECT_TRUE(eventually(kStepLimit,
                           [&] {
                             shown = shown_text(app->pid());
                             return shown.find(db.string()) != std::string::npos &&
                                    std::any_of(c.reasons.begin(), c.reasons.end(),
                                                [&](std::string_view reason) {
                                                  return shown.find(reason) != std::string::npos;
                                                });
                           }))
        << "the window does not name the file and the reason:\n"
        << shown << "\n"
        << read_file(log);
    screenshot("database " + std::string(c.name), std::nullopt);
    ASSERT_TRUE(request_close(app->pid()));
    const auto status = app->wait_for(30s);
    ASSERT_TRUE(status) << read_file(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << read_file(log);
    if (holder != nullptr) {
      sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(holder);
    }
    EXPECT_EQ(read_file(db), c.content) << "the database was changed";
  }
  fs::rename(kept, db, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(all_sessions_in(db, "Recording"), "");
}

}  // namespace
