// The Linux desktop against real components, on the private desktop of run_with_desktop.sh:
// input injected through XTest and read back through the tap, the window manager's active
// window, the accessibility tree of a GTK window over AT-SPI, and the PulseAudio default
// source recording a tone. A test skips only when the wrapper could not start its part.
#include <gtest/gtest.h>
#include <unistd.h>

// After gtest: Xlib's None, Bool and Status macros would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_fixture.hpp"
#include "qv_platform/desktop.hpp"

namespace {

using namespace std::chrono_literals;
namespace tap = qv_platform::tap;
namespace ax = qv_platform::ax;
using qv_platform::desktop_testing::Injector;
using qv_platform::desktop_testing::ProbeWindow;
using qv_platform::desktop_testing::TonePlayer;

struct Seen {
  std::uint32_t type = 0;
  tap::TapEvent event;
};

// A tap of the Linux desktop on its own thread and run loop, as the input source runs it;
// collects what the callback sees and where it runs.
class TapOnThread {
 public:
  explicit TapOnThread(std::uint64_t mask) {
    auto attached = ready_.get_future();
    thread_ = std::thread([this, mask] {
      auto desktop = qv_platform::linux_desktop();
      loop_ = desktop->current_run_loop();
      tap_ =
          desktop->create_listen_only_tap(mask, [this](std::uint32_t type, const tap::TapEvent& e) {
            std::lock_guard lock(mutex_);
            seen_.push_back({type, e});
            on_loop_thread_ = on_loop_thread_ && std::this_thread::get_id() == thread_id_;
            changed_.notify_all();
          });
      thread_id_ = std::this_thread::get_id();
      const bool ok = tap_ && tap_->add_to_run_loop(loop_);
      if (ok) tap_->enable(true);
      ready_.set_value(ok);
      if (ok) loop_->run();
      tap_.reset();  // on the tap thread, as the contract asks
    });
    attached_ = attached.get();
  }
  ~TapOnThread() {
    if (loop_) loop_->stop();
    if (thread_.joinable()) thread_.join();
  }

  bool attached() const { return attached_; }

  // Runs `task` on the tap thread (enable and pause belong there) and waits for it.
  void on_tap_thread(std::function<void(tap::EventTap&)> task) {
    std::promise<void> done;
    loop_->post([&] {
      task(*tap_);
      done.set_value();
    });
    done.get_future().wait();
  }

  // Everything seen once `count` events arrived (or 5 s passed), emptying the list.
  std::vector<Seen> take(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return seen_.size() >= count; });
    std::vector<Seen> out(seen_.begin(), seen_.end());
    seen_.clear();
    return out;
  }
  // Waits until nothing new has arrived for 150 ms and forgets it all.
  void settle() {
    std::size_t before = SIZE_MAX;
    for (;;) {
      std::this_thread::sleep_for(150ms);
      std::lock_guard lock(mutex_);
      if (seen_.size() == before) break;
      before = seen_.size();
    }
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  bool all_on_loop_thread() {
    std::lock_guard lock(mutex_);
    return on_loop_thread_;
  }

 private:
  std::promise<bool> ready_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::shared_ptr<qv_platform::RunLoop> loop_;
  std::unique_ptr<tap::EventTap> tap_;
  bool attached_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Seen> seen_;
  bool on_loop_thread_ = true;
};

std::uint64_t every_type() {
  std::uint64_t mask = 0;
  for (auto t : {tap::kLeftMouseDown, tap::kLeftMouseUp, tap::kRightMouseDown, tap::kRightMouseUp,
                 tap::kMouseMoved, tap::kLeftMouseDragged, tap::kRightMouseDragged, tap::kKeyDown,
                 tap::kKeyUp, tap::kFlagsChanged, tap::kScrollWheel, tap::kOtherMouseDown,
                 tap::kOtherMouseUp, tap::kOtherMouseDragged}) {
    mask |= tap::mask_bit(t);
  }
  return mask;
}

// What one delivered event must hold; unset fields are not checked.
struct Want {
  std::uint32_t type;
  std::optional<std::int64_t> button = {};
  std::optional<std::int64_t> keycode = {};
  std::optional<std::u16string> text = {};
  std::optional<std::uint64_t> flags = {};
  std::optional<std::pair<double, double>> at = {};
  std::optional<std::pair<std::int64_t, std::int64_t>> wheel = {};  // axis 1, axis 2
};

TEST(LinuxDesktopSession, TapDeliversInjectedInputInTheSharedEventModel) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  Injector input;
  ASSERT_TRUE(input.ok());
  TapOnThread t(every_type());
  ASSERT_TRUE(t.attached());

  const auto shift = tap::kFlagShift;
  const auto ctrl = tap::kFlagControl;
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"move",
       [&] { input.move(200, 150); },
       {{.type = tap::kMouseMoved, .flags = 0, .at = std::pair{200.0, 150.0}}}},
      {"left click",
       [&] { input.click(1); },
       {{.type = tap::kLeftMouseDown, .button = 0, .at = std::pair{200.0, 150.0}},
        {.type = tap::kLeftMouseUp, .button = 0}}},
      {"right click",
       [&] { input.click(3); },
       {{.type = tap::kRightMouseDown, .button = 1}, {.type = tap::kRightMouseUp, .button = 1}}},
      {"middle click",
       [&] { input.click(2); },
       {{.type = tap::kOtherMouseDown, .button = 2}, {.type = tap::kOtherMouseUp, .button = 2}}},
      {"back button",
       [&] { input.click(8); },
       {{.type = tap::kOtherMouseDown, .button = 3}, {.type = tap::kOtherMouseUp, .button = 3}}},
      {"wheel up, down, left, right",
       [&] {
         for (unsigned b : {4u, 5u, 6u, 7u}) input.click(b);
       },
       {{.type = tap::kScrollWheel, .at = std::pair{200.0, 150.0}, .wheel = std::pair{1, 0}},
        {.type = tap::kScrollWheel, .wheel = std::pair{-1, 0}},
        {.type = tap::kScrollWheel, .wheel = std::pair{0, 1}},
        {.type = tap::kScrollWheel, .wheel = std::pair{0, -1}}}},
      {"left drag",
       [&] {
         input.button(1, true);
         input.move(240, 180);
         input.button(1, false);
       },
       {{.type = tap::kLeftMouseDown},
        {.type = tap::kLeftMouseDragged, .at = std::pair{240.0, 180.0}},
        {.type = tap::kLeftMouseUp, .at = std::pair{240.0, 180.0}}}},
      {"right drag",
       [&] {
         input.button(3, true);
         input.move(250, 190);
         input.button(3, false);
       },
       {{.type = tap::kRightMouseDown},
        {.type = tap::kRightMouseDragged},
        {.type = tap::kRightMouseUp}}},
      {"a",
       [&] { input.press_key(XK_a); },
       {{.type = tap::kKeyDown, .keycode = 0, .text = u"a", .flags = 0},
        {.type = tap::kKeyUp, .keycode = 0, .text = u""}}},
      {"shift a",
       [&] {
         input.key(XK_Shift_L, true);
         input.press_key(XK_a);
         input.key(XK_Shift_L, false);
       },
       {{.type = tap::kFlagsChanged, .keycode = 56, .flags = shift},
        {.type = tap::kKeyDown, .keycode = 0, .text = u"A", .flags = shift},
        {.type = tap::kKeyUp, .keycode = 0, .flags = shift},
        {.type = tap::kFlagsChanged, .keycode = 56, .flags = 0}}},
      {"return",
       [&] { input.press_key(XK_Return); },
       {{.type = tap::kKeyDown, .keycode = 36, .text = u"\r"},
        {.type = tap::kKeyUp, .keycode = 36}}},
      {"control click",
       [&] {
         input.key(XK_Control_L, true);
         input.click(1);
         input.key(XK_Control_L, false);
       },
       {{.type = tap::kFlagsChanged, .keycode = 59, .flags = ctrl},
        {.type = tap::kLeftMouseDown, .flags = ctrl},
        {.type = tap::kLeftMouseUp, .flags = ctrl},
        {.type = tap::kFlagsChanged, .keycode = 59, .flags = 0}}},
      {"super and alt",
       [&] {
         input.key(XK_Super_L, true);
         input.key(XK_Alt_L, true);
         input.key(XK_Alt_L, false);
         input.key(XK_Super_L, false);
       },
       {{.type = tap::kFlagsChanged, .keycode = 55, .flags = tap::kFlagCommand},
        {.type = tap::kFlagsChanged,
         .keycode = 58,
         .flags = tap::kFlagCommand | tap::kFlagAlternate},
        {.type = tap::kFlagsChanged, .keycode = 58, .flags = tap::kFlagCommand},
        {.type = tap::kFlagsChanged, .keycode = 55, .flags = 0}}},
  };

  t.settle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject();
    const auto got = t.take(c.want.size());
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const Want& w = c.want[i];
      const tap::TapEvent& e = got[i].event;
      EXPECT_EQ(got[i].type, w.type);
      if (w.button) {
        EXPECT_EQ(e.integer_value_field(tap::kMouseEventButtonNumber), *w.button);
      }
      if (w.keycode) {
        EXPECT_EQ(e.integer_value_field(tap::kKeyboardEventKeycode), *w.keycode);
      }
      if (w.text) {
        EXPECT_TRUE(e.unicode == *w.text);
      }
      if (w.flags) {
        EXPECT_EQ(e.flags, *w.flags);
      }
      if (w.at) {
        EXPECT_EQ(e.x, w.at->first);
        EXPECT_EQ(e.y, w.at->second);
      }
      if (w.wheel) {
        EXPECT_EQ(e.integer_value_field(tap::kScrollWheelEventDeltaAxis1), w.wheel->first);
        EXPECT_EQ(e.integer_value_field(tap::kScrollWheelEventDeltaAxis2), w.wheel->second);
      }
    }
  }
  EXPECT_TRUE(t.all_on_loop_thread());

  // A left-handed pointer mapping, made while the tap runs, makes the first physical
  // button the right one, as for every application.
  {
    ::Display* d = XOpenDisplay(nullptr);
    std::array<unsigned char, 32> map{};
    const int n = XGetPointerMapping(d, map.data(), static_cast<int>(map.size()));
    auto swapped = map;
    std::swap(swapped[0], swapped[2]);
    ASSERT_EQ(XSetPointerMapping(d, swapped.data(), n), MappingSuccess);
    XSync(d, False);
    input.click(1);
    const auto got = t.take(2);
    XSetPointerMapping(d, map.data(), n);
    XCloseDisplay(d);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, tap::kRightMouseDown);
    EXPECT_EQ(got[1].type, tap::kRightMouseUp);
  }

  // A paused tap delivers nothing made while it was paused, even what it reads after it is
  // enabled again; then it delivers what follows.
  t.on_tap_thread([](tap::EventTap& e) { e.enable(false); });
  input.click(1);
  input.press_key(XK_b);
  t.on_tap_thread([](tap::EventTap& e) { e.enable(true); });
  EXPECT_EQ(t.pending(), 0u);
  input.move(260, 200);
  const auto after = t.take(1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].type, tap::kMouseMoved);
}

TEST(LinuxDesktopSession, TapDeliversOnlyTheTypesOfItsMask) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  Injector input;
  TapOnThread t(tap::mask_bit(tap::kKeyDown));
  ASSERT_TRUE(t.attached());
  input.move(100, 100);
  input.click(1);
  input.key(XK_Shift_L, true);
  input.press_key(XK_c);
  input.key(XK_Shift_L, false);
  const auto got = t.take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, tap::kKeyDown);
  EXPECT_TRUE(got[0].event.unicode == u"C");
  t.settle();  // and nothing else came
}

// The X server repeats a held key as further presses without releases, and RECORD reports
// them as device events: the tap hands each one on, and one release ends them.
TEST(LinuxDesktopSession, TapDeliversEachServerRepeatOfAHeldKeyAsAKeyDown) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  {
    ::Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XKeyboardState keyboard{};
    XGetKeyboardControl(d, &keyboard);
    XCloseDisplay(d);
    ASSERT_EQ(keyboard.global_auto_repeat, AutoRepeatModeOn);
  }
  Injector input;
  ASSERT_TRUE(input.ok());
  TapOnThread t(every_type());
  ASSERT_TRUE(t.attached());
  t.settle();

  // Held until the server has repeated it twice (its repeat delay, then one interval); the
  // pointer's move after the release marks the end of what the key gave.
  input.key(XK_a, true);
  std::vector<Seen> got = t.take(3);
  input.key(XK_a, false);
  input.move(310, 310);
  input.move(320, 320);
  const auto is_marker = [](const Seen& s) {
    return s.type == tap::kMouseMoved && s.event.x == 320.0 && s.event.y == 320.0;
  };
  while (got.empty() || !is_marker(got.back())) {
    const auto more = t.take(1);
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(is_marker(got.back()));
  std::erase_if(got, [](const Seen& s) { return s.type == tap::kMouseMoved; });

  ASSERT_GE(got.size(), 4u);
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, tap::kKeyDown);
    EXPECT_EQ(got[i].event.integer_value_field(tap::kKeyboardEventKeycode), 0);
    EXPECT_TRUE(got[i].event.unicode == u"a");
  }
  EXPECT_EQ(got.back().type, tap::kKeyUp);
  EXPECT_EQ(got.back().event.integer_value_field(tap::kKeyboardEventKeycode), 0);
}

// The keyboard layout set with setxkbmap for one scope, the US layout again after it.
class Layout {
 public:
  Layout(const char* layout, const char* option)
      : set_(qv_platform::desktop_testing::run_program(
                 {"setxkbmap", "-layout", layout, "-option", "", "-option", option}, 20s) == 0) {}
  ~Layout() {
    (void)qv_platform::desktop_testing::run_program({"setxkbmap", "-layout", "us", "-option", ""},
                                                    20s);
  }
  bool set() const { return set_; }

 private:
  bool set_;
};

// The texts of the key presses among `seen`, each with its key code.
std::vector<std::pair<std::int64_t, std::u16string>> typed(const std::vector<Seen>& seen) {
  std::vector<std::pair<std::int64_t, std::u16string>> out;
  for (const auto& s : seen) {
    if (s.type == tap::kKeyDown) {
      out.emplace_back(s.event.integer_value_field(tap::kKeyboardEventKeycode), s.event.unicode);
    }
  }
  return out;
}

TEST(LinuxDesktopSession, TapTypesComposedCharactersInTheUsersLayout) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  TapOnThread t(tap::mask_bit(tap::kKeyDown));
  ASSERT_TRUE(t.attached());
  using Typed = std::vector<std::pair<std::int64_t, std::u16string>>;
  {
    // German dead keys, as typed for "éüÉâ".
    Layout de("de", "");
    ASSERT_TRUE(de.set());
    Injector input;  // reads the new keymap
    input.press_key(XK_dead_acute);
    input.press_key(XK_e);
    input.press_key(XK_udiaeresis);
    input.press_key(XK_dead_acute);
    input.key(XK_Shift_L, true);
    input.press_key(XK_e);
    input.key(XK_Shift_L, false);
    input.press_key(XK_dead_circumflex);
    input.press_key(XK_a);
    const auto got = typed(t.take(7));
    EXPECT_EQ(
        got,
        (Typed{{24, u""}, {14, u"é"}, {33, u"ü"}, {24, u""}, {14, u"É"}, {50, u""}, {0, u"â"}}));
  }
  {
    // A Compose sequence, with Right Alt as the Compose key.
    Layout compose("us", "compose:ralt");
    ASSERT_TRUE(compose.set());
    Injector input;
    input.press_key(XK_Multi_key);
    input.press_key(XK_apostrophe);
    input.press_key(XK_e);
    input.press_key(XK_x);
    const auto got = typed(t.take(4));
    EXPECT_EQ(got, (Typed{{61, u""}, {39, u""}, {14, u"é"}, {7, u"x"}}));
  }
}

TEST(LinuxDesktopSession, TapReadsWhatAProgramTypesThroughASpareKeyCode) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  TapOnThread t(tap::mask_bit(tap::kKeyDown));
  ASSERT_TRUE(t.attached());
  // xdotool types a character that no key has by mapping it onto a spare key code for the
  // one press, and puts the key back before the next.
  ASSERT_EQ(qv_platform::desktop_testing::run_program({"xdotool", "type", "aé€b"}, 30s,
                                                      {"LC_ALL=C.UTF-8"}),
            0);
  const auto got = typed(t.take(4));
  using Typed = std::vector<std::pair<std::int64_t, std::u16string>>;
  EXPECT_EQ(got, (Typed{{0, u"a"}, {0xFFFF, u"é"}, {0xFFFF, u"€"}, {11, u"b"}}));
}

// A top-level window of this process, described as a client describes itself.
class ClientWindow {
 public:
  ClientWindow(const char* wm_class, std::size_t class_length, std::optional<long> pid,
               const char* machine)
      : display_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 700, 500, 80, 60, 0, 0, 0);
    if (wm_class != nullptr) {
      XChangeProperty(display_, window_, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(wm_class),
                      static_cast<int>(class_length));
    }
    if (pid) {
      XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL,
                      32, PropModeReplace, reinterpret_cast<const unsigned char*>(&*pid), 1);
    }
    if (machine != nullptr) {
      XChangeProperty(display_, window_, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(machine),
                      static_cast<int>(std::strlen(machine)));
    }
    XMapWindow(display_, window_);  // the window manager makes it the active window
    XSync(display_, False);
  }
  ~ClientWindow() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  ::Window id() const { return window_; }

 private:
  ::Display* display_;
  ::Window window_;
};

std::optional<qv_platform::RunningApplication> frontmost_once(::Window expected) {
  // The window manager names the new window active as soon as it has mapped it.
  const auto until = std::chrono::steady_clock::now() + 5s;
  auto x = XOpenDisplay(nullptr);
  const Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
  for (;;) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(x, DefaultRootWindow(x), active, 0, 1, False, XA_WINDOW, &type, &format, &n,
                       &after, &data);
    const bool ready =
        data != nullptr && n == 1 && *reinterpret_cast<unsigned long*>(data) == expected;
    if (data != nullptr) XFree(data);
    if (ready || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(20ms);
  }
  XCloseDisplay(x);
  return qv_platform::linux_desktop()->frontmost_application();
}

TEST(LinuxDesktopSession, FrontmostApplicationFromTheActiveWindowsProperties) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const long self = ::getpid();
  const std::string fqdn = std::string(host) + ".example.org";
  static constexpr char kClass[] = "editor\0Editor";
  {
    // A client of this machine: its process, its class and its instance name.
    ClientWindow w(kClass, sizeof kClass, self, host);
    auto app = frontmost_once(w.id());
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->pid, self);
    EXPECT_EQ(app->bundle_identifier, "Editor");
    EXPECT_EQ(app->localized_name, "editor");
  }
  {
    // The machine named fully qualified is still this one.
    ClientWindow w(kClass, sizeof kClass, self, fqdn.c_str());
    auto app = frontmost_once(w.id());
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->pid, self);
  }
  {
    // A remote client's process id would name some unrelated local process.
    ClientWindow w(kClass, sizeof kClass, self, "elsewhere");
    auto app = frontmost_once(w.id());
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->pid, 0);
    EXPECT_EQ(app->bundle_identifier, "Editor");
  }
  {
    // No class: the process's command name stands in.
    ClientWindow w(nullptr, 0, self, host);
    auto app = frontmost_once(w.id());
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->pid, self);
    EXPECT_FALSE(app->bundle_identifier.has_value());
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(app->localized_name, name);
  }
  // With every window gone the window manager names none active.
  EXPECT_FALSE(frontmost_once(None).has_value());
}

ax::AxElementRef element_attr(ax::AxElement& e, std::string_view attribute) {
  auto v = e.copy_attribute_value(attribute);
  return v && v->kind == ax::AxValue::Kind::kElement ? v->element : nullptr;
}

std::string text_attr(ax::AxElement& e, std::string_view attribute) {
  auto v = e.copy_attribute_value(attribute);
  return v && v->kind == ax::AxValue::Kind::kString ? v->text : std::string("<none>");
}

// The first element under `root` (breadth first) with `role` and `title`.
ax::AxElementRef find(const ax::AxElementRef& root, std::string_view role, std::string_view title) {
  std::deque<std::pair<ax::AxElementRef, int>> queue{{root, 0}};
  while (!queue.empty()) {
    auto [e, depth] = queue.front();
    queue.pop_front();
    if (text_attr(*e, "AXRole") == role && text_attr(*e, "AXTitle") == title) return e;
    if (depth >= 10) continue;
    auto children = e->copy_attribute_value("AXChildren");
    if (!children) continue;
    for (auto& c : children->items) queue.emplace_back(c.element, depth + 1);
  }
  return nullptr;
}

// find, again until `limit`: on a loaded machine an application, or another process serving
// part of its tree (a socket's document), can answer later than a read's time-out.
ax::AxElementRef find_within(const ax::AxElementRef& root, std::string_view role,
                             std::string_view title, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto found = find(root, role, title)) return found;
    if (std::chrono::steady_clock::now() >= until) return nullptr;
    std::this_thread::sleep_for(100ms);
  }
}

ax::AxElementRef application_of(qv_platform::Desktop& desktop, std::int32_t pid) {
  // GTK registers its tree shortly after the window appears.
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto app = desktop.create_application_element(pid)) return app;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

TEST(LinuxDesktopSession, FrontmostApplicationAndItsAccessibilityTree) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  QV_REQUIRE_DESKTOP("QV_TEST_A11Y");
  auto desktop = qv_platform::linux_desktop();
  auto probe = ProbeWindow::start(30s);
  ASSERT_TRUE(probe.has_value());

  // The window manager's active window, named by its class and its process.
  auto front = desktop->frontmost_application();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->pid, probe->pid());
  EXPECT_EQ(front->bundle_identifier, "Quen-lo-probe");
  EXPECT_EQ(front->localized_name, "quen-lo-probe");
  const auto screen = desktop->main_display();
  EXPECT_EQ(screen.width_points, 1280);
  EXPECT_EQ(screen.height_points, 800);
  EXPECT_TRUE(desktop->screen_capture_preflight());

  auto app = application_of(*desktop, probe->pid());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(text_attr(*app, "AXRole"), "AXApplication");
  EXPECT_EQ(text_attr(*app, "AXTitle"), "quen-lo-probe");
  EXPECT_EQ(app->copy_attribute_value("AXParent").error(), ax::AxError::kNoValue);
  EXPECT_EQ(app->copy_attribute_value("AXPosition").error(), ax::AxError::kAttributeUnsupported);
  ASSERT_TRUE(app->set_messaging_timeout(1.0f).has_value());

  auto window = element_attr(*app, "AXFocusedWindow");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(text_attr(*window, "AXRole"), "AXWindow");
  EXPECT_EQ(text_attr(*window, "AXTitle"), "Quen-lo probe");
  auto main_window = element_attr(*app, "AXMainWindow");
  ASSERT_NE(main_window, nullptr);
  EXPECT_EQ(text_attr(*main_window, "AXTitle"), "Quen-lo probe");
  EXPECT_EQ(window->copy_attribute_value("AXFocusedWindow").error(),
            ax::AxError::kAttributeUnsupported);

  // Controls with their roles, names and screen rectangles.
  auto button = find_within(window, "AXButton", "Press me", 15s);
  ASSERT_NE(button, nullptr);
  auto position = button->copy_attribute_value("AXPosition");
  auto size = button->copy_attribute_value("AXSize");
  ASSERT_TRUE(position && size);
  EXPECT_EQ(position->kind, ax::AxValue::Kind::kPoint);
  EXPECT_EQ(position->x, probe->button().x);
  EXPECT_EQ(position->y, probe->button().y);
  EXPECT_EQ(size->kind, ax::AxValue::Kind::kSize);
  EXPECT_EQ(size->width, probe->button().width);
  EXPECT_EQ(size->height, probe->button().height);
  EXPECT_EQ(button->copy_attribute_value("AXValue").error(), ax::AxError::kNoValue);
  ASSERT_NE(find(window, "AXTextField", "Notes"), nullptr);
  // Content another connection serves through a socket is part of the tree.
  ASSERT_NE(find_within(window, "AXWebArea", "Embedded page", 15s), nullptr);

  // Focus follows a click; the focused field's value is its text; its parents lead up to
  // the window and the application.
  Injector input;
  input.move(probe->entry().center_x(), probe->entry().center_y());
  input.click(1);
  input.type("Hi there");
  ASSERT_TRUE(probe->wait_for_line("text Hi there", 10s).has_value());
  // The toolkit tells the accessibility bus about the new focus after it has handled the
  // keys, so the focused element is asked for until it reports the typed text.
  ax::AxElementRef focused;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline;) {
    focused = element_attr(*app, "AXFocusedUIElement");
    if (focused && text_attr(*focused, "AXValue") == "Hi there") break;
    std::this_thread::yield();
  }
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(text_attr(*focused, "AXRole"), "AXTextField");
  EXPECT_EQ(text_attr(*focused, "AXTitle"), "Notes");
  EXPECT_EQ(text_attr(*focused, "AXValue"), "Hi there");
  std::vector<std::string> chain;
  for (auto e = focused; e && chain.size() < 10; e = element_attr(*e, "AXParent")) {
    chain.push_back(text_attr(*e, "AXRole"));
  }
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain.back(), "AXApplication");
  EXPECT_EQ(chain[chain.size() - 2], "AXWindow");

  // The system-wide hit test finds the deepest element under a point, across windows.
  auto system_wide = desktop->create_system_wide_element();
  ASSERT_NE(system_wide, nullptr);
  ASSERT_TRUE(system_wide->set_messaging_timeout(1.0f).has_value());
  auto hit = system_wide->copy_element_at_position(static_cast<float>(probe->button().center_x()),
                                                   static_cast<float>(probe->button().center_y()));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(text_attr(**hit, "AXRole"), "AXButton");
  EXPECT_EQ(text_attr(**hit, "AXTitle"), "Press me");
  // Under a socket, the hit test goes on in the document it embeds.
  hit = system_wide->copy_element_at_position(static_cast<float>(probe->page().center_x()),
                                              static_cast<float>(probe->page().center_y()));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(text_attr(**hit, "AXRole"), "AXWebArea");
  EXPECT_EQ(text_attr(**hit, "AXTitle"), "Embedded page");
  // Over the bare root window there is nothing.
  EXPECT_EQ(system_wide->copy_element_at_position(1270, 790).error(), ax::AxError::kNoValue);
}

// A list of thousands of rows (a file chooser's folder) is read for the rows in view: from the
// first one in view, with none past the view, and again once it scrolled.
// Every element listed under the active window of `app`, breadth first, as a snapshot walks.
void for_each_listed(ax::AxElement& app, const std::function<void(ax::AxElement&)>& visit) {
  auto window = element_attr(app, "AXFocusedWindow");
  if (!window) return;
  std::deque<std::pair<ax::AxElementRef, int>> queue{{window, 0}};
  while (!queue.empty()) {
    auto [e, depth] = queue.front();
    queue.pop_front();
    visit(*e);
    if (depth >= 12) continue;
    auto children = e->copy_attribute_value("AXChildren");
    if (!children) continue;
    for (auto& c : children->items) queue.emplace_back(c.element, depth + 1);
  }
}

// The cells of a long list of files (the probe's "--files") listed under the active window
// of `app`, by name, with the top of each; each checked to lie in `view`.
std::map<std::string, double> file_cells(ax::AxElement& app,
                                         const qv_platform::desktop_testing::Rect& view) {
  std::map<std::string, double> cells;
  for_each_listed(app, [&](ax::AxElement& e) {
    const std::string name = text_attr(e, "AXTitle");
    if (text_attr(e, "AXRole") != "AXCell" || !name.ends_with(".txt")) return;
    auto position = e.copy_attribute_value("AXPosition");
    auto size = e.copy_attribute_value("AXSize");
    EXPECT_TRUE(position && size && position->y + size->height > view.y &&
                position->y < view.y + view.height)
        << name << " listed out of view";
    if (position) cells[name] = position->y;
  });
  return cells;
}

// The numbers of the cells named "file-<n>.txt", in order.
std::vector<int> file_numbers(const std::map<std::string, double>& cells) {
  std::vector<int> files;
  for (const auto& [name, y] : cells) {
    if (int n = 0; std::sscanf(name.c_str(), "file-%d.txt", &n) == 1) files.push_back(n);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// GTK's rows are some 20-30 px high: the view of 200 px shows at least six whole rows.
bool contiguous(const std::vector<int>& f) {
  return f.size() >= 6 && f.back() - f.front() + 1 == static_cast<int>(f.size());
}

// Reads the active window of `app` until one hands out the very elements the one before did:
// the change watch has settled, and what is read is kept. False after 15 s.
bool reads_kept(ax::AxElement& app) {
  const void* last = nullptr;
  for (const auto until = std::chrono::steady_clock::now() + 15s;
       std::chrono::steady_clock::now() < until;) {
    auto window = element_attr(app, "AXFocusedWindow");
    auto children =
        window ? window->copy_attribute_value("AXChildren")
               : std::expected<ax::AxValue, ax::AxError>(std::unexpected(ax::AxError::kNoValue));
    const void* first =
        children && !children->items.empty() ? children->items.front().element.get() : nullptr;
    if (first != nullptr && first == last) return true;
    last = first;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The list at its top, every row in view listed.
bool from_top(const std::map<std::string, double>& cells) {
  const auto f = file_numbers(cells);
  return contiguous(f) && f.front() == 0;
}

// The file cells listed, read until `done` holds of them (a read cut by its budget on a
// loaded machine lists fewer); the last ones read after `limit`.
std::map<std::string, double> file_cells_until(
    ax::AxElement& app, const qv_platform::desktop_testing::Rect& view,
    const std::function<bool(const std::map<std::string, double>&)>& done,
    std::chrono::milliseconds limit = 30s) {
  std::map<std::string, double> cells;
  for (const auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    cells = file_cells(app, view);
    if (!cells.empty() && done(cells)) break;
    std::this_thread::sleep_for(100ms);
  }
  return cells;
}

TEST(LinuxDesktopSession, ALongListIsReadForTheRowsInView) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  QV_REQUIRE_DESKTOP("QV_TEST_A11Y");
  auto desktop = qv_platform::linux_desktop();
  auto probe = ProbeWindow::start(30s, {"--files", "3000"});
  ASSERT_TRUE(probe.has_value());
  auto app = application_of(*desktop, probe->pid());
  ASSERT_NE(app, nullptr);
  const auto view = probe->scroller();
  auto files = file_numbers(file_cells_until(*app, view, from_top));
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.front(), 0);
  EXPECT_TRUE(contiguous(files)) << files.size() << " files up to " << files.back();
  EXPECT_LT(files.back(), 20);

  Injector input;
  input.move(view.center_x(), view.center_y());
  for (int i = 0; i < 10; ++i) input.click(5);
  ASSERT_TRUE(probe->wait_for_line("scrolled", 10s).has_value());
  files = file_numbers(file_cells_until(*app, view, [](const auto& cells) {
    const auto f = file_numbers(cells);
    return contiguous(f) && f.front() > 0;
  }));
  ASSERT_FALSE(files.empty());
  EXPECT_GT(files.front(), 0);
  EXPECT_TRUE(contiguous(files)) << files.size() << " files from " << files.front();
}

// What was read of a big window is taken again while none of its objects announced a change:
// a row the list moved is listed where it is now; a file renamed, and text typed into the
// field beside the list, show within a few seconds (well before a read is dropped for age).
TEST(LinuxDesktopSession, ABigWindowReadAgainShowsItsElementsWhereAndAsTheyAreNow) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  QV_REQUIRE_DESKTOP("QV_TEST_A11Y");
  auto desktop = qv_platform::linux_desktop();
  auto probe = ProbeWindow::start(30s, {"--files", "3000"});
  ASSERT_TRUE(probe.has_value());
  auto app = application_of(*desktop, probe->pid());
  ASSERT_NE(app, nullptr);
  const auto view = probe->scroller();
  ASSERT_TRUE(from_top(file_cells_until(*app, view, from_top)));
  ASSERT_TRUE(reads_kept(*app)) << "the window was never read whole and kept";
  const auto before = file_cells_until(*app, view, from_top);
  ASSERT_TRUE(from_top(before));

  // One wheel step moves the rows less than the view: most are listed again, moved.
  Injector input;
  input.move(view.center_x(), view.center_y());
  input.click(5);
  ASSERT_TRUE(probe->wait_for_line("scrolled", 10s).has_value());
  const auto moved = [&before](const std::map<std::string, double>& cells) {
    return contiguous(file_numbers(cells)) &&
           std::any_of(cells.begin(), cells.end(), [&before](const auto& c) {
             auto it = before.find(c.first);
             return it != before.end() && it->second != c.second;
           });
  };
  const auto after = file_cells_until(*app, view, moved);
  ASSERT_TRUE(moved(after));
  std::set<double> shifts;
  for (const auto& [name, y] : after) {
    if (auto it = before.find(name); it != before.end()) shifts.insert(it->second - y);
  }
  ASSERT_EQ(shifts.size(), 1u) << "the rows listed again did not all move by one distance";
  EXPECT_GT(*shifts.begin(), 0);

  const std::string renamed = "renamed-" + std::to_string(file_numbers(after).front() + 2) + ".txt";
  ASSERT_TRUE(
      probe->send("rename " + std::to_string(file_numbers(after).front() + 2) + " " + renamed));
  const auto shown = [&renamed](const std::map<std::string, double>& cells) {
    return cells.contains(renamed);
  };
  EXPECT_TRUE(shown(file_cells_until(*app, view, shown, 4s)))
      << "the renamed file kept its old name";

  input.move(probe->entry().center_x(), probe->entry().center_y());
  input.click(1);
  input.type("seen");
  ASSERT_TRUE(probe->wait_for_line("text seen", 10s).has_value());
  std::string notes;
  for (const auto until = std::chrono::steady_clock::now() + 4s;
       std::chrono::steady_clock::now() < until && notes != "seen";) {
    for_each_listed(*app, [&notes](ax::AxElement& e) {
      if (text_attr(e, "AXRole") == "AXTextField" && text_attr(e, "AXTitle") == "Notes") {
        notes = text_attr(e, "AXValue");
      }
    });
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(notes, "seen") << "the field typed into kept its old text";
}

TEST(LinuxDesktopSession, AnApplicationWithoutATreeOrThatStopsAnsweringGivesNothingInTime) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  QV_REQUIRE_DESKTOP("QV_TEST_A11Y");
  auto desktop = qv_platform::linux_desktop();
  // This test program exposes no accessibility tree.
  EXPECT_EQ(desktop->create_application_element(::getpid()), nullptr);
  EXPECT_EQ(desktop->create_application_element(0), nullptr);

  auto probe = ProbeWindow::start(30s);
  ASSERT_TRUE(probe.has_value());
  auto app = application_of(*desktop, probe->pid());
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->set_messaging_timeout(0.3f).has_value());
  ASSERT_TRUE(probe->send("freeze 4000"));
  ASSERT_TRUE(probe->wait_for_line("frozen", 10s).has_value());
  const auto before = std::chrono::steady_clock::now();
  auto title = app->copy_attribute_value("AXTitle");
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(title.has_value());
  EXPECT_EQ(title.error(), ax::AxError::kCannotComplete);
  EXPECT_LT(took, 2s);
}

TEST(LinuxDesktopSession, MicrophoneIsTheDefaultSourceAndStreamsWhatPlays) {
  QV_REQUIRE_DESKTOP("QV_TEST_PULSE");
  auto device = qv_platform::linux_desktop()->default_audio_input_device();
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(device->name().empty());
  auto config = device->default_input_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(config->sample_format, qv_platform::audio::SampleFormat::kI16);

  TonePlayer tone(440);
  ASSERT_TRUE(tone.wait_until_playing(5s));

  std::mutex mutex;
  std::vector<std::int16_t> left;
  std::size_t blocks = 0;
  bool on_caller_thread = false;
  const auto caller = std::this_thread::get_id();
  auto stream = device->build_input_stream(
      *config,
      [&](const qv_platform::audio::InputBlock& block) {
        const auto* samples = std::get_if<std::span<const std::int16_t>>(&block);
        std::lock_guard lock(mutex);
        ++blocks;
        on_caller_thread = on_caller_thread || std::this_thread::get_id() == caller;
        if (samples == nullptr) return;
        for (std::size_t i = 0; i < samples->size(); i += 2) left.push_back((*samples)[i]);
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->play().has_value());

  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (left.size() >= 48000u) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no second of audio arrived";
    std::this_thread::sleep_for(20ms);
  }
  stream->reset();  // no callback runs once the stream is gone
  std::size_t blocks_at_end = 0;
  {
    std::lock_guard lock(mutex);
    blocks_at_end = blocks;
    EXPECT_FALSE(on_caller_thread);
    // The last half second, when the tone has surely reached the monitor.
    const std::span<const std::int16_t> tail(left.data() + left.size() - 24000, 24000);
    EXPECT_NEAR(qv_platform::desktop_testing::tone_frequency(tail, 48000), 440.0, 2.0);
  }
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(blocks, blocks_at_end);
}

TEST(LinuxDesktopSession, MicrophoneStreamsInTheFormatsTheServerOffers) {
  QV_REQUIRE_DESKTOP("QV_TEST_PULSE");
  auto device = qv_platform::linux_desktop()->default_audio_input_device();
  ASSERT_NE(device, nullptr);
  using qv_platform::audio::SampleFormat;
  for (auto format : {SampleFormat::kF32, SampleFormat::kI32}) {
    SCOPED_TRACE(static_cast<int>(format));
    std::promise<std::size_t> first_block_index;
    std::once_flag once;
    auto stream = device->build_input_stream(
        {48000, 1, format},
        [&](const qv_platform::audio::InputBlock& block) {
          std::call_once(once, [&] { first_block_index.set_value(block.index()); });
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE((*stream)->play().has_value());
    auto index = first_block_index.get_future();
    ASSERT_EQ(index.wait_for(5s), std::future_status::ready);
    const std::size_t expected =
        format == SampleFormat::kF32 ? 8 : 2;  // span<const float>, <int32>
    EXPECT_EQ(index.get(), expected);
  }
  auto refused = device->build_input_stream(
      {48000, 2, SampleFormat::kU16}, [](const qv_platform::audio::InputBlock&) {},
      [](const std::string&) {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("U16"), std::string::npos);
}

}  // namespace
