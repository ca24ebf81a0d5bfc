// Accessibility snapshots and the element probe over fake accessibility trees: exact
// a11y.jsonl lines, the attribute rules, and the walk's limits.
#include "qv_capture/platform/macos/a11y.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "qv_platform/testing/fake_desktop.hpp"
#include "qv_schema/json.hpp"

namespace {

namespace a11y = qv_capture::platform::macos::a11y;
using namespace std::chrono_literals;
using qv_platform::RunningApplication;
using qv_platform::ax::AxError;
using qv_platform::ax::AxValue;
using qv_platform::testing::FakeAxElement;
using qv_platform::testing::FakeDesktop;
using qv_schema::a11y::Bounds;
using qv_schema::a11y::ElementRef;
using Element = std::shared_ptr<FakeAxElement>;

struct CountingClock final : qv_capture::Clock {
  std::uint64_t value = 2004;
  mutable std::atomic<int> reads{0};
  std::uint64_t now_ms() const override {
    ++reads;
    return value;
  }
};

Element make(const std::string& role, const std::string& title = {}) {
  auto e = FakeAxElement::make(role);
  if (!title.empty()) e->set_string("AXTitle", title);
  return e;
}

void place(const Element& e, double x, double y, double w, double h) {
  e->set_attribute("AXPosition", AxValue::point(x, y));
  e->set_attribute("AXSize", AxValue::size(w, h));
}

class CaptureA11ySnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_->set_frontmost(RunningApplication{42, "com.example.app", "App"});
    desktop_->set_application_element(42, app_);
    source_.set_clock(clock_);
  }

  std::optional<std::string> line() {
    auto snap = source_.snapshot();
    EXPECT_TRUE(snap.has_value());
    if (!snap || !*snap) return std::nullopt;
    return qv_schema::json::write_compact(**snap);
  }

  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::shared_ptr<CountingClock> clock_ = std::make_shared<CountingClock>();
  Element app_ = make("AXApplication", "App");
  a11y::MacosA11ySource source_{desktop_};
};

TEST_F(CaptureA11ySnapshot, DocumentedExampleLine) {
  auto window = make("AXWindow", "Save");
  auto ok = make("AXButton", "OK");
  place(ok, 812.0, 455.5, 64.0, 22.0);
  window->add_child(ok);
  app_->set_attribute("AXFocusedWindow", AxValue::of_element(window));
  app_->set_attribute("AXFocusedUIElement", AxValue::of_element(make("AXButton", "OK")));
  EXPECT_EQ(line(),
            "{\"elements\":[{\"bounds\":{\"h\":22.0,\"w\":64.0,\"x\":812.0,\"y\":455.5},\"name\":"
            "\"OK\",\"role\":\"AXButton\"}],\"nodes\":[{\"name\":\"OK\",\"path\":\"AXButton\","
            "\"role\":\"AXButton\"}],\"t_ms\":2004,\"window_title\":\"Save\"}");
  EXPECT_EQ(app_->messaging_timeout(), 1.0f);
}

TEST_F(CaptureA11ySnapshot, FocusedFieldChainPathsAndKeptElements) {
  auto window = make("AXWindow", "Notes");
  auto group = make("AXGroup");
  auto field = make("AXTextField");
  field->set_string("AXValue", "hello");
  field->set_string("AXDescription", "Search");
  auto help = make("AXButton", "Help");
  auto label = make("AXStaticText", "Label");
  app_->add_child(window);
  window->add_child(group);
  window->add_child(help);
  group->add_child(label);
  group->add_child(field);
  app_->set_attribute("AXMainWindow", AxValue::of_element(window));  // no focused window
  app_->set_attribute("AXFocusedUIElement", AxValue::of_element(field));
  EXPECT_EQ(
      line(),
      "{\"elements\":[{\"name\":\"Help\",\"role\":\"AXButton\"},{\"name\":\"Search\",\"role\":"
      "\"AXTextField\",\"value\":\"hello\"}],\"nodes\":[{\"name\":\"Search\",\"path\":"
      "\"AXApplication/AXWindow/AXGroup/"
      "AXTextField\",\"role\":\"AXTextField\",\"value\":\"hello\"},"
      "{\"path\":\"AXApplication/AXWindow/AXGroup\",\"role\":\"AXGroup\"},{\"name\":\"Notes\","
      "\"path\":\"AXApplication/AXWindow\",\"role\":\"AXWindow\"},{\"name\":\"App\",\"path\":"
      "\"AXApplication\",\"role\":\"AXApplication\"}],\"t_ms\":2004,\"window_title\":\"Notes\"}");
}

TEST_F(CaptureA11ySnapshot, FocusChainStopsAtSixNodes) {
  Element top = make("AXGroup", "g0");
  Element current = top;
  for (int i = 1; i < 9; ++i) {
    auto next = make("AXGroup", "g" + std::to_string(i));
    current->add_child(next);
    current = next;
  }
  app_->set_attribute("AXFocusedUIElement", AxValue::of_element(current));  // g8
  auto snap = source_.snapshot();
  ASSERT_TRUE(snap && *snap);
  const auto& nodes = (**snap)["nodes"];
  ASSERT_EQ(nodes.size(), 6u);
  EXPECT_EQ(nodes[0]["name"], "g8");
  EXPECT_EQ(nodes[5]["name"], "g3");  // the fifth ancestor
  EXPECT_EQ(nodes[5]["path"], "AXGroup");
  EXPECT_EQ(nodes[0]["path"], "AXGroup/AXGroup/AXGroup/AXGroup/AXGroup/AXGroup");
  EXPECT_FALSE((**snap).contains("window_title"));
  EXPECT_FALSE((**snap).contains("elements"));
}

TEST_F(CaptureA11ySnapshot, ApplicationWithoutWindowOrFocusGivesItsOwnNode) {
  EXPECT_EQ(line(),
            "{\"nodes\":[{\"name\":\"App\",\"path\":\"AXApplication\",\"role\":\"AXApplication\"}],"
            "\"t_ms\":2004}");
  // Without a role there is no node, so nothing at all.
  app_->remove_attribute("AXRole");
  auto snap = source_.snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_FALSE(snap->has_value());
}

TEST_F(CaptureA11ySnapshot, NothingWithoutTrustOrFrontmostApplication) {
  desktop_->set_accessibility_trusted(false);
  auto snap = source_.snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_FALSE(snap->has_value());
  EXPECT_EQ(clock_->reads.load(), 0);  // the clock is not read

  desktop_->set_accessibility_trusted(true);
  desktop_->fail(FakeDesktop::Fault::kApplicationElement);
  EXPECT_FALSE(source_.snapshot()->has_value());
  desktop_->fail(FakeDesktop::Fault::kApplicationElement, false);
  desktop_->set_frontmost(std::nullopt);
  EXPECT_FALSE(source_.snapshot()->has_value());
}

TEST(CaptureA11yAttributes, ElementRefRules) {
  struct Case {
    const char* name;
    std::function<void(FakeAxElement&)> setup;
    ElementRef expected;
  } cases[] = {
      {"empty title wins over description",
       [](auto& e) {
         e.set_string("AXTitle", "");
         e.set_string("AXDescription", "desc");
       },
       {"AXButton", "", std::nullopt, std::nullopt}},
      {"description without title",
       [](auto& e) { e.set_string("AXDescription", "desc"); },
       {"AXButton", "desc", std::nullopt, std::nullopt}},
      {"title that is not text",
       [](auto& e) {
         e.set_attribute("AXTitle", AxValue::of_number(3));
         e.set_string("AXDescription", "desc");
       },
       {"AXButton", "desc", std::nullopt, std::nullopt}},
      {"numeric value",
       [](auto& e) { e.set_attribute("AXValue", AxValue::of_number(1)); },
       {"AXButton", std::nullopt, std::nullopt, std::nullopt}},
      {"text value",
       [](auto& e) { e.set_string("AXValue", "on"); },
       {"AXButton", std::nullopt, "on", std::nullopt}},
      {"position without size",
       [](auto& e) { e.set_attribute("AXPosition", AxValue::point(1, 2)); },
       {"AXButton", std::nullopt, std::nullopt, std::nullopt}},
      {"size as position",
       [](auto& e) {
         e.set_attribute("AXPosition", AxValue::size(1, 2));
         e.set_attribute("AXSize", AxValue::size(3, 4));
       },
       {"AXButton", std::nullopt, std::nullopt, Bounds{1, 2, 3, 4}}},
      {"failed reads are missing",
       [](auto& e) {
         e.set_string("AXTitle", "t");
         e.fail_attribute("AXTitle", AxError::kCannotComplete);
         e.fail_attribute("AXRole", AxError::kCannotComplete);
       },
       {"", std::nullopt, std::nullopt, std::nullopt}},
      {"role that is not text",
       [](auto& e) { e.set_attribute("AXRole", AxValue::of_boolean(true)); },
       {"", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto e = FakeAxElement::make("AXButton");
    c.setup(*e);
    EXPECT_EQ(a11y::element_to_ref(*e), c.expected) << c.name;
  }
}

TEST(CaptureA11yAttributes, ChildrenSkipEntriesThatAreNotElements) {
  auto parent = FakeAxElement::make("AXGroup");
  auto a = FakeAxElement::make("AXButton");
  auto b = FakeAxElement::make("AXLink");
  parent->add_child(a);
  parent->add_raw_child(AxValue::string("stray"));
  parent->add_child(b);
  const auto children = a11y::copy_children(*parent);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0], a);
  EXPECT_EQ(children[1], b);
  auto leaf = FakeAxElement::make("AXButton");
  EXPECT_TRUE(a11y::copy_children(*leaf).empty());
  leaf->set_attribute("AXChildren", AxValue::string("not an array"));
  EXPECT_TRUE(a11y::copy_children(*leaf).empty());
  EXPECT_EQ(a11y::is_kept_role("AXButton"), true);
  EXPECT_EQ(a11y::is_kept_role("axbutton"), false);
  EXPECT_EQ(a11y::is_kept_role("AXGroup"), false);
}

TEST(CaptureA11yWalk, KeepsTwoHundredInBreadthFirstOrder) {
  auto window = FakeAxElement::make("AXWindow");
  auto group = FakeAxElement::make("AXGroup");
  window->add_child(group);
  for (int i = 0; i < 250; ++i) {
    auto b = FakeAxElement::make("AXButton");
    b->set_string("AXTitle", "b" + std::to_string(i));
    (i % 2 == 0 ? window : group)->add_child(b);
  }
  const auto elements = a11y::walk_elements(window, 10s);
  ASSERT_EQ(elements.size(), 200u);
  // Depth 0 first (the window's 125 even buttons), then the group's children.
  EXPECT_EQ(elements[0].name, "b0");
  EXPECT_EQ(elements[124].name, "b248");
  EXPECT_EQ(elements[125].name, "b1");
  EXPECT_EQ(elements[199].name, "b149");
}

TEST(CaptureA11yWalk, ChildrenOfDepthTwelveAreNotVisited) {
  auto window = FakeAxElement::make("AXWindow");
  auto parent = window;
  for (int depth = 0; depth < 16; ++depth) {
    auto b = FakeAxElement::make("AXButton");
    b->set_string("AXTitle", std::to_string(depth));
    parent->add_child(b);
    parent = b;
  }
  const auto elements = a11y::walk_elements(window, 10s);
  ASSERT_EQ(elements.size(), 13u);  // depths 0..12
  EXPECT_EQ(elements.back().name, "12");
}

TEST_F(CaptureA11ySnapshot, WalkDeadlineEndsEarlyButKeepsNodesAndTitle) {
  auto window = make("AXWindow", "Slow");
  for (int i = 0; i < 100; ++i) {
    auto b = make("AXButton", std::to_string(i));
    b->delay_attribute("AXRole", 10ms);
    window->add_child(b);
  }
  app_->set_attribute("AXFocusedWindow", AxValue::of_element(window));
  auto snap = source_.snapshot();
  ASSERT_TRUE(snap && *snap);
  const auto& value = **snap;
  // Each element takes at least 10 ms, so at most 16 fit in 150 ms (fewer under load).
  EXPECT_LT(value.value("elements", nlohmann::json::array()).size(), 30u);
  EXPECT_EQ(value["window_title"], "Slow");
  EXPECT_EQ(value["nodes"].size(), 1u);  // the focused window, no parent
}

TEST_F(CaptureA11ySnapshot, ASlowFirstReadOfTheWindowLeavesTheWalkItsTime) {
  auto window = make("AXWindow", "Big");
  // Longer than the walk's whole time, within the messaging time-out.
  window->delay_attribute("AXChildren", 300ms);
  for (const char* name : {"Open", "Save", "Close"}) window->add_child(make("AXButton", name));
  app_->set_attribute("AXFocusedWindow", AxValue::of_element(window));
  auto snap = source_.snapshot();
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ((**snap)["elements"].size(), 3u);
}

TEST_F(CaptureA11ySnapshot, SlowApplicationIsCutByTheMessagingTimeout) {
  auto window = make("AXWindow", "Hung");
  window->delay_attribute("AXTitle", 6s);
  app_->add_child(window);
  app_->set_attribute("AXFocusedWindow", AxValue::of_element(window));
  const auto t0 = std::chrono::steady_clock::now();
  auto snap = source_.snapshot();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(snap && *snap);
  EXPECT_FALSE((**snap).contains("window_title"));
  EXPECT_EQ((**snap)["nodes"][0]["role"], "AXWindow");
  EXPECT_FALSE((**snap)["nodes"][0].contains("name"));
  EXPECT_LT(took, 5s);  // AXTitle is read twice; each hung read gives up after 1 s
}

TEST(CaptureA11yProbe, ElementAtPosition) {
  auto desktop = std::make_shared<FakeDesktop>();
  auto link = FakeAxElement::make("AXLink");
  link->set_string("AXTitle", "Docs");
  place(link, 10, 20, 30, 40);
  std::atomic<float> seen_x{0};
  desktop->system_wide_element()->set_element_at(
      [&](float x, float) -> qv_platform::ax::AxElementRef {
        seen_x = x;
        return x < 100 ? link : nullptr;
      });
  const a11y::MacosElementProbe probe(desktop);
  EXPECT_EQ(probe.element_at(15.3, 25.0),
            (ElementRef{"AXLink", "Docs", std::nullopt, Bounds{10, 20, 30, 40}}));
  EXPECT_EQ(seen_x.load(), 15.3f);
  EXPECT_EQ(desktop->system_wide_element()->messaging_timeout(), 1.0f);
  EXPECT_FALSE(probe.element_at(500, 25));  // nothing there
  desktop->set_accessibility_trusted(false);
  EXPECT_FALSE(probe.element_at(15, 25));
  desktop->set_accessibility_trusted(true);
  desktop->fail(FakeDesktop::Fault::kSystemWideElement);
  EXPECT_FALSE(probe.element_at(15, 25));
}

}  // namespace
