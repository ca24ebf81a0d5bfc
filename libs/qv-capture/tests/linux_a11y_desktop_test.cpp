// The accessibility source against a real GTK 3 program on the private desktop of
// run_with_desktop.sh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "desktop/desktop_fixture.hpp"
#include "qv_capture/platform/macos/a11y.hpp"
#include "qv_platform/child_process.hpp"
#include "qv_platform/desktop.hpp"

namespace {

using namespace std::chrono_literals;
namespace ax = qv_platform::ax;
using qv_platform::desktop_testing::Injector;
using qv_platform::desktop_testing::ProbeWindow;
using qv_platform::desktop_testing::RunningProgram;

ax::AxElementRef element_attr(ax::AxElement& e, std::string_view attribute) {
  auto v = e.copy_attribute_value(attribute);
  return v && v->kind == ax::AxValue::Kind::kElement ? v->element : nullptr;
}

// The number of elements of a snapshot with `role` whose name is `name` (any name when
// `name` is empty).
std::size_t count_of(const nlohmann::json& snapshot, std::string_view role,
                     std::string_view name = {}) {
  std::size_t n = 0;
  for (const auto& e : snapshot.value("elements", nlohmann::json::array())) {
    if (e.value("role", "") == role && (name.empty() || e.value("name", "") == name)) ++n;
  }
  return n;
}

// A GTK 3 program this project did not write, its own demonstration of the toolkit's
// widgets: the snapshot names its window and lists the controls of the page below the
// header bar, each on screen; nothing hidden (a closed popover's buttons) and no placeholder
// rectangle.
TEST(LinuxA11yDesktop, SnapshotOfAnotherProgramListsItsControlsOnScreen) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  QV_REQUIRE_DESKTOP("QV_TEST_A11Y");
  auto desktop = qv_platform::linux_desktop();
  auto factory = RunningProgram::start({"gtk3-widget-factory"});
  ASSERT_TRUE(factory.has_value());
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (true) {
    auto front = desktop->frontmost_application();
    if (front && front->pid == factory->pid() && desktop->create_application_element(front->pid))
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the widget factory did not come up";
    std::this_thread::sleep_for(100ms);
  }
  const auto screen = desktop->main_display();
  qv_capture::platform::macos::a11y::MacosA11ySource source(desktop);
  auto app = desktop->create_application_element(factory->pid());
  ASSERT_NE(app, nullptr);
  nlohmann::json snapshot;
  // Until the page's widgets are mapped and registered. The elements are those of the
  // snapshot's own walk, given time a sanitizer build needs (the snapshot's budget is
  // the benchmark's business).
  while (true) {
    auto taken = source.snapshot();
    ASSERT_TRUE(taken.has_value());
    auto window = element_attr(*app, "AXFocusedWindow");
    if (*taken && window) {
      snapshot = std::move(**taken);
      snapshot["elements"] = nlohmann::json::array();
      for (const auto& e : qv_capture::platform::macos::a11y::walk_elements(window, 10s)) {
        nlohmann::json j{{"role", e.role}};
        if (e.name) j["name"] = *e.name;
        if (e.bounds) {
          j["bounds"] = {
              {"x", e.bounds->x}, {"y", e.bounds->y}, {"w", e.bounds->w}, {"h", e.bounds->h}};
        }
        snapshot["elements"].push_back(std::move(j));
      }
      // A read that ran out of its budget on a slow machine lists part of the window; the next
      // one is read anew.
      if (count_of(snapshot, "AXCheckBox") >= 2 && count_of(snapshot, "AXTextField") >= 1 &&
          count_of(snapshot, "AXCheckBox", "togglebutton") >= 1) {
        break;
      }
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << snapshot.dump();
    std::this_thread::sleep_for(200ms);
  }
  SCOPED_TRACE(snapshot.dump());
  EXPECT_FALSE(snapshot.value("window_title", "").empty());
  EXPECT_GE(count_of(snapshot, "AXButton"), 3u);
  EXPECT_GE(count_of(snapshot, "AXRadioButton"), 2u);
  EXPECT_GE(count_of(snapshot, "AXCheckBox", "togglebutton"), 1u);
  double header_bottom = 0;
  double lowest = 0;
  for (const auto& e : snapshot["elements"]) {
    ASSERT_TRUE(e.contains("bounds")) << e.dump();
    const auto& b = e["bounds"];
    const double x = b["x"], y = b["y"], w = b["w"], h = b["h"];
    EXPECT_GT(w, 1.0) << e.dump();
    EXPECT_GT(h, 1.0) << e.dump();
    // On the screen or just beyond its edge (the window is wider than the screen).
    EXPECT_GT(x + w, 0.0) << e.dump();
    EXPECT_GT(y + h, 0.0) << e.dump();
    EXPECT_LT(y, screen.height_points) << e.dump();
    if (header_bottom == 0) header_bottom = y + h;  // the header bar comes first
    lowest = std::max(lowest, y);
  }
  // The walk reached the page body, well below the header bar.
  EXPECT_GT(lowest, header_bottom + 100) << "only the header bar was listed";
}

// The first element of a snapshot with `role` and `name`.
std::optional<nlohmann::json> element_of(const nlohmann::json& snapshot, std::string_view role,
                                         std::string_view name) {
  for (const auto& e : snapshot.value("elements", nlohmann::json::array())) {
    if (e.value("role", "") == role && e.value("name", "") == name) return e;
  }
  return std::nullopt;
}

// The bounds of that element; nullopt when it is not listed or has none.
std::optional<nlohmann::json> bounds_of(const nlohmann::json& snapshot, std::string_view role,
                                        std::string_view name) {
  auto e = element_of(snapshot, role, name);
  if (!e || !e->contains("bounds")) return std::nullopt;
  return (*e)["bounds"];
}

// Whether the probe's entry is listed holding `text`.
bool entry_holds(const nlohmann::json& snapshot, std::string_view text) {
  auto e = element_of(snapshot, "AXTextField", "Notes");
  return e && e->value("value", "") == text;
}

// Clicks into the probe's entry and types `text` (ASCII) there; whether the probe saw it.
bool type_into_entry(ProbeWindow& probe, std::string_view text) {
  Injector inject;
  if (!inject.ok()) return false;
  inject.move(probe.entry().center_x(), probe.entry().center_y());
  inject.click(1);
  inject.type(text);
  return probe.wait_for_line("text " + std::string(text), 5s).has_value();
}

// Snapshots, four a second, until one satisfies `done`; that
// one, or nullopt after `limit`.
std::optional<nlohmann::json> snapshot_until(qv_capture::A11ySource& source,
                                             const std::function<bool(const nlohmann::json&)>& done,
                                             std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto taken = source.snapshot(); taken && *taken && done(**taken)) return std::move(**taken);
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

// A snapshot of a still window may hand out what was read before; every kind of change
// still shows in the snapshots within a few seconds (well before the elements read earlier
// would be dropped for age): typed text (announced by the toolkit), the window moved, and
// a change of layout inside it that no event announces.
TEST(LinuxA11yDesktop, SnapshotsFollowTheWindowAsItChanges) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  QV_REQUIRE_DESKTOP("QV_TEST_A11Y");
  auto desktop = qv_platform::linux_desktop();
  auto probe = ProbeWindow::start(30s);
  ASSERT_TRUE(probe.has_value());
  qv_capture::platform::macos::a11y::MacosA11ySource source(desktop);
  constexpr auto kFollows = 4s;
  const auto entry_at = [](const nlohmann::json& s) {
    return bounds_of(s, "AXTextField", "Notes");
  };
  const auto button_at = [](const nlohmann::json& s) {
    return bounds_of(s, "AXButton", "Press me");
  };
  auto first = snapshot_until(
      source, [&](const nlohmann::json& s) { return entry_at(s).has_value(); }, 30s);
  ASSERT_TRUE(first.has_value()) << "the probe's entry was never listed";
  // Still for a while: the snapshots now come from what was read.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(source.snapshot().has_value());
  const nlohmann::json before = *entry_at(*first);

  ASSERT_TRUE(type_into_entry(*probe, "seen"));
  auto typed = snapshot_until(
      source, [](const nlohmann::json& s) { return entry_holds(s, "seen"); }, kFollows);
  EXPECT_TRUE(typed.has_value()) << "the typed text never showed";

  ASSERT_TRUE(probe->send("move 80 60"));
  auto moved = snapshot_until(
      source,
      [&](const nlohmann::json& s) {
        auto b = entry_at(s);
        return b && (*b)["x"] == before["x"].get<double>() + 80 &&
               (*b)["y"] == before["y"].get<double>() + 60;
      },
      kFollows);
  EXPECT_TRUE(moved.has_value()) << "the window moved by (80, 60); the entry did not follow";
  if (!moved) return;

  ASSERT_TRUE(button_at(*moved).has_value()) << moved->dump();
  const nlohmann::json placed = *button_at(*moved);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(source.snapshot().has_value());
  ASSERT_TRUE(probe->send("margin 30"));
  auto shifted = snapshot_until(
      source,
      [&](const nlohmann::json& s) {
        auto b = button_at(s);
        return b && (*b)["x"] == placed["x"].get<double>() + 30;
      },
      kFollows);
  EXPECT_TRUE(shifted.has_value()) << "the button moved 30 px right inside the window; the "
                                      "snapshots kept the old place";
}

// The event registrations the accessibility registry holds, as `gdbus` prints them.
std::string registered_events() {
  auto address =
      qv_platform::run_collect("gdbus",
                               {"call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"},
                               10s);
  if (!address) return "no accessibility bus";
  // ('unix:path=...',)
  const auto first = address->out.find('\'');
  const auto last = address->out.rfind('\'');
  if (first == std::string::npos || last <= first) return "no accessibility bus";
  auto events = qv_platform::run_collect(
      "gdbus",
      {"call", "--address", address->out.substr(first + 1, last - first - 1), "--dest",
       "org.a11y.atspi.Registry", "--object-path", "/org/a11y/atspi/registry", "--method",
       "org.a11y.atspi.Registry.GetRegisteredEvents"},
      10s);
  return events ? events->out : "no registry";
}

// Registered for change events, every application announces its changes: a recorder that no
// longer takes snapshots withdraws at the next event after 30 s, and registers again with its
// next snapshot, which still follows the window.
TEST(LinuxA11yDesktop, AnIdleSourceWithdrawsItsEventRegistrationUntilItsNextSnapshot) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  QV_REQUIRE_DESKTOP("QV_TEST_A11Y");
  auto probe = ProbeWindow::start(30s);
  ASSERT_TRUE(probe.has_value());
  qv_capture::platform::macos::a11y::MacosA11ySource source(qv_platform::linux_desktop());
  const auto listening = [] {
    return registered_events().find("TextChanged") != std::string::npos;
  };
  ASSERT_TRUE(snapshot_until(
      source,
      [](const nlohmann::json& s) { return bounds_of(s, "AXTextField", "Notes").has_value(); },
      30s));
  EXPECT_TRUE(listening()) << registered_events();

  std::this_thread::sleep_for(31s);  // the recorder is idle
  ASSERT_TRUE(type_into_entry(*probe, "later"));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (listening() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(listening()) << registered_events();

  auto typed = snapshot_until(
      source, [](const nlohmann::json& s) { return entry_holds(s, "later"); }, 4s);
  EXPECT_TRUE(typed.has_value()) << "the snapshots no longer follow the window";
  EXPECT_TRUE(listening()) << registered_events();
}

}  // namespace

namespace {

// The desktop's AT-SPI switch as `gdbus` reads it; nullopt when it cannot be read.
std::optional<bool> atspi_switch() {
  auto out = qv_platform::run_collect(
      "/usr/bin/gdbus",
      {"call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
       "org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled"},
      10s);
  if (!out || out->status != 0) return std::nullopt;
  if (out->out.find("true") != std::string::npos) return true;
  if (out->out.find("false") != std::string::npos) return false;
  return std::nullopt;
}

}  // namespace

// Chromium exposes its elements only while the desktop's switch is on, as a screen reader
// sets it, and reads the switch as it starts. A recording holds it on: a browser started
// meanwhile is recorded with its page's elements and click targets, and the switch is off
// again once the recording ends.
TEST(LinuxA11yDesktop, ARecordingTurnsTheSwitchChromiumWaitsForOnAndBackOff) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  QV_REQUIRE_DESKTOP("QV_TEST_A11Y");
  if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/gdbus")) {
    GTEST_SKIP() << "chromium or gdbus is not installed (scripts/bootstrap installs them)";
  }
  ASSERT_EQ(atspi_switch(), false) << "a fresh session starts with the switch off";
  auto desktop = qv_platform::linux_desktop();
  qv_capture::platform::macos::a11y::MacosA11ySource source(desktop);
  source.recording_started();
  EXPECT_EQ(atspi_switch(), true);
  const auto profile =
      std::filesystem::temp_directory_path() / ("qv-chromium-" + std::to_string(::getpid()));
  std::filesystem::create_directories(profile);
  std::ofstream(profile / "page.html")
      << "<title>Switch</title><a href='notes.html'>Read the notes</a> <button>Send</button>";
  nlohmann::json snapshot;
  std::optional<nlohmann::json> link;
  {
    auto browser = RunningProgram::start(
        {"chromium", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--password-store=basic", "--user-data-dir=" + (profile / "user").string(),
         "--window-position=0,0", "--window-size=900,600",
         "file://" + (profile / "page.html").string()});
    ASSERT_TRUE(browser.has_value());
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (!link) {
      auto front = desktop->frontmost_application();
      if (front && front->pid == browser->pid()) {
        if (auto taken = source.snapshot(); taken && *taken) {
          snapshot = std::move(**taken);
          link = bounds_of(snapshot, "AXLink", "Read the notes");
        }
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << snapshot.dump();
      if (!link) std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(element_of(snapshot, "AXButton", "Send").has_value()) << snapshot.dump();
    // A click there has a target.
    qv_capture::platform::macos::a11y::MacosElementProbe probe(desktop);
    const double x = (*link)["x"].get<double>() + (*link)["w"].get<double>() / 2;
    const double y = (*link)["y"].get<double>() + (*link)["h"].get<double>() / 2;
    auto target = probe.element_at(x, y);
    ASSERT_TRUE(target.has_value());
    EXPECT_FALSE(target->role.empty());
  }
  source.recording_stopped();
  EXPECT_EQ(atspi_switch(), false);
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
}
