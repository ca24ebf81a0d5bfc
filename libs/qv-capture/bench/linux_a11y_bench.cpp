// How long an accessibility snapshot of a real GTK 3 window takes on Linux: the toolkit's
// own widget demonstration (gtk3-widget-factory), read over AT-SPI as a recording reads it.
// Needs a desktop, so it runs on the private one of the test wrapper:
//
//   libs/platform/tests/run_with_desktop.sh build/default/libs/platform/qv_test_window_manager
//       build/default/libs/qv-capture/qv_platform_a11y_bench    (one command line)
//
// Two figures, each the median and the 90th percentile: snapshots of the window as it
// stands (a still screen: what was read before is checked and handed out again), and the
// first snapshot after each of 30 keys typed into one of its text fields (the window
// changed: every element is read anew). Fails (exit 1) when either median is above 50 ms.
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_fixture.hpp"
#include "qv_capture/platform/macos/a11y.hpp"
#include "qv_platform/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t elements_of(const qv_capture::SnapshotResult& s) {
  if (!s || !*s) return 0;
  return (**s).value("elements", nlohmann::json::array()).size();
}

struct Spread {
  double median = 0, p90 = 0, max = 0;
};

Spread spread_of(std::vector<double> took) {
  if (took.empty()) return {};
  std::sort(took.begin(), took.end());
  return {took[took.size() / 2], took[took.size() * 9 / 10], took.back()};
}

// The first text field of a snapshot: its centre and its value.
std::optional<std::pair<nlohmann::json, std::string>> text_field(
    const qv_capture::SnapshotResult& s) {
  if (!s || !*s) return std::nullopt;
  for (const auto& e : (**s).value("elements", nlohmann::json::array())) {
    if (e.value("role", "") == "AXTextField" && e.contains("bounds")) {
      return std::pair{e["bounds"], e.value("value", "")};
    }
  }
  return std::nullopt;
}

}  // namespace

int main() {
  if (!qv_platform::desktop_testing::parts_up({"QV_TEST_X11", "QV_TEST_A11Y"})) return 2;
  auto desktop = qv_platform::linux_desktop();
  auto factory = qv_platform::desktop_testing::RunningProgram::start({"gtk3-widget-factory"});
  if (!factory) {
    std::fprintf(stderr, "gtk3-widget-factory did not start (package gtk-3-examples)\n");
    return 2;
  }
  qv_capture::platform::macos::a11y::MacosA11ySource source(desktop);
  // Until the window is active and its page registered (the header bar alone lists a
  // dozen elements), then a moment for the rest of the page.
  const auto until = Clock::now() + 60s;
  std::size_t seen = 0;
  while (seen < 40 && Clock::now() < until) {
    auto front = desktop->frontmost_application();
    seen = front && front->pid == factory->pid() ? elements_of(source.snapshot()) : 0;
    std::this_thread::sleep_for(200ms);
  }
  if (seen < 40) {
    std::fprintf(stderr, "the widget factory's window did not come up (%zu elements)\n", seen);
    return 1;
  }
  std::this_thread::sleep_for(1s);

  constexpr int kRuns = 50;
  std::vector<double> took;
  std::size_t elements = 0;
  std::size_t nodes = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    auto s = source.snapshot();
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    elements = std::max(elements, elements_of(s));
    if (s && *s) nodes = (**s)["nodes"].size();
  }
  // Where one snapshot's time goes, through the seam the source reads.
  {
    namespace ax = qv_platform::ax;
    const auto step = [](const char* what, auto&& f) {
      const auto start = Clock::now();
      auto r = f();
      std::printf("  %-34s %7.1f ms\n", what,
                  std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      return r;
    };
    const auto element = [](ax::AxElement& e, const char* attribute) -> ax::AxElementRef {
      auto v = e.copy_attribute_value(attribute);
      return v && v->kind == ax::AxValue::Kind::kElement ? v->element : nullptr;
    };
    std::printf("one snapshot, step by step:\n");
    auto pid = step("frontmost application", [&] { return desktop->frontmost_application(); });
    auto app =
        step("application element", [&] { return desktop->create_application_element(pid->pid); });
    if (app) {
      auto window = step("AXFocusedWindow", [&] { return element(*app, "AXFocusedWindow"); });
      if (window) {
        step("AXTitle of the window", [&] { return window->copy_attribute_value("AXTitle"); });
        step("walk (AXChildren and what is kept)",
             [&] { return qv_capture::platform::macos::a11y::walk_elements(window, 10s).size(); });
        // Every element on screen below the window, whatever its role.
        std::size_t listed = 0;
        std::vector<ax::AxElementRef> queue{window};
        while (!queue.empty()) {
          auto e = std::move(queue.back());
          queue.pop_back();
          for (auto& c : qv_capture::platform::macos::a11y::copy_children(*e)) {
            ++listed;
            queue.push_back(std::move(c));
          }
        }
        std::printf("  (%zu elements on screen in the window, of every role)\n", listed);
      }
      auto focused =
          step("AXFocusedUIElement", [&] { return element(*app, "AXFocusedUIElement"); });
      step("focus chain (6 nodes)", [&] {
        int n = 0;
        for (auto e = focused; e && n < 6; ++n) {
          (void)qv_capture::platform::macos::a11y::node_from_element(*e);
          e = element(*e, "AXParent");
        }
        return n;
      });
    }
  }

  // A key typed into a text field, then snapshots until one lists the new text: that one
  // read the window anew.
  std::vector<double> changed;
  qv_platform::desktop_testing::Injector inject;
  if (auto field = text_field(source.snapshot()); field && inject.ok()) {
    const auto& b = field->first;
    inject.move(static_cast<int>(b["x"].get<double>() + b["w"].get<double>() / 2),
                static_cast<int>(b["y"].get<double>() + b["h"].get<double>() / 2));
    inject.click(1);
    inject.press_key(XK_End);
    std::string expected = field->second;
    constexpr int kKeys = 30;
    for (int i = 0; i < kKeys; ++i) {
      const char c = static_cast<char>('a' + i % 26);
      inject.type(std::string(1, c));
      expected.push_back(c);
      const auto give_up = Clock::now() + 5s;
      while (Clock::now() < give_up) {
        const auto start = Clock::now();
        auto s = source.snapshot();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (auto now = text_field(s); now && now->second == expected) {
          changed.push_back(ms);
          break;
        }
      }
    }
  }

  const Spread still = spread_of(took);
  const Spread fresh = spread_of(changed);
  std::printf(
      "a11y snapshot of gtk3-widget-factory: %zu elements, %zu nodes\n"
      "  still window:          median %.1f ms, p90 %.1f ms, max %.1f ms (%d snapshots)\n"
      "  after a key was typed: median %.1f ms, p90 %.1f ms, max %.1f ms (%zu snapshots)\n",
      elements, nodes, still.median, still.p90, still.max, kRuns, fresh.median, fresh.p90,
      fresh.max, changed.size());
  if (changed.empty()) {
    std::fprintf(stderr, "no snapshot showed the typed text\n");
    return 1;
  }
  return still.median <= 50.0 && fresh.median <= 50.0 ? 0 : 1;
}
