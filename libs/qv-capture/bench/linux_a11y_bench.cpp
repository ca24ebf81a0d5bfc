// How long an accessibility snapshot of a real GTK 3 window takes on Linux: the toolkit's
// own widget demonstration (gtk3-widget-factory), read over AT-SPI as a recording reads it.
// Needs a desktop, so it runs on the private one of the test wrapper:
//
//   libs/platform/tests/run_with_desktop.sh build/default/libs/platform/qv_test_window_manager
//       build/default/libs/qv-capture/qv_platform_a11y_bench    (one command line)
//
// Prints the median and the 90th percentile of 50 snapshots and how many elements they
// list; fails (exit 1) when the median is above 50 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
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
  std::sort(took.begin(), took.end());
  const double median = took[took.size() / 2];
  std::printf(
      "a11y snapshot of gtk3-widget-factory: %zu elements, %zu nodes; median %.1f ms, "
      "p90 %.1f ms, max %.1f ms (%d snapshots)\n",
      elements, nodes, median, took[took.size() * 9 / 10], took.back(), kRuns);
  return median <= 50.0 ? 0 : 1;
}
