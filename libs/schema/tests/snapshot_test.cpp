#include <gtest/gtest.h>

#include <limits>

#include "qv_schema/a11y.hpp"
#include "qv_schema/html.hpp"
#include "qv_schema/json.hpp"

namespace qv_schema {
namespace {

using json::write_compact;

TEST(SchemaA11ySnapshotValue, MatchesTheDocumentedExample) {
  a11y::A11ySnapshot s;
  s.t_ms = 2004;
  s.nodes.push_back({"AXButton", "OK", std::nullopt, std::nullopt, "AXButton"});
  s.window_title = "Save";
  s.elements.push_back({"AXButton", "OK", std::nullopt, a11y::Bounds{812.0, 455.5, 64.0, 22.0}});
  EXPECT_EQ(write_compact(a11y::to_value(s)),
            R"({"elements":[{"bounds":{"h":22.0,"w":64.0,"x":812.0,"y":455.5},"name":"OK",)"
            R"("role":"AXButton"}],"nodes":[{"name":"OK","path":"AXButton","role":"AXButton"}],)"
            R"("t_ms":2004,"window_title":"Save"})");
}

TEST(SchemaA11ySnapshotValue, SortsKeysAndLeavesOutAbsentFields) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  a11y::A11ySnapshot empty;
  empty.t_ms = 5;
  a11y::A11ySnapshot full;
  full.t_ms = 6;
  full.nodes.push_back({"AXWindow", "W", "v", a11y::Bounds{-0.0, 1e16, nan, 0.5}, "AXWindow"});
  full.nodes.push_back({"AXGroup", std::nullopt, std::nullopt, std::nullopt, "AXWindow/AXGroup"});
  full.elements.push_back({"AXLink", std::nullopt, "http://x/\xff", std::nullopt});
  const struct {
    const a11y::A11ySnapshot& snapshot;
    const char* text;
  } cases[] = {
      {empty, R"({"nodes":[],"t_ms":5})"},
      {full, R"({"elements":[{"role":"AXLink","value":"http://x/)"
             "\xef\xbf\xbd"
             R"("}],"nodes":[{"bounds":{"h":0.5,"w":null,"x":-0.0,"y":1e+16},"name":"W",)"
             R"("path":"AXWindow","role":"AXWindow","value":"v"},{"path":"AXWindow/AXGroup",)"
             R"("role":"AXGroup"}],"t_ms":6})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_compact(a11y::to_value(c.snapshot)), c.text);
  }
}

TEST(SchemaA11ySnapshotValue, HoldsOnlyValidUtf8) {
  a11y::A11ySnapshot s;
  s.window_title = "T\xe2\x82";
  // nlohmann's own writer throws on invalid UTF-8; the value must be safe for any writer.
  EXPECT_EQ(a11y::to_value(s).dump(),
            "{\"nodes\":[],\"t_ms\":0,\"window_title\":\"T\xef\xbf\xbd\"}");
}

TEST(SchemaHtmlSnapshotValue, SortsKeysAndLeavesOutAbsentFields) {
  const struct {
    html::HtmlSnapshot snapshot;
    const char* text;
  } cases[] = {
      {{4010, "Safari", "about:blank", "Start", std::nullopt},
       R"({"browser":"Safari","t_ms":4010,"title":"Start","url":"about:blank"})"},
      {{1, "Chrome", std::nullopt, std::nullopt, std::nullopt}, R"({"browser":"Chrome","t_ms":1})"},
      {{2, "Arc", "https://a/?q=1&r=</script>", "", "<p a=\"b\">\n\t\x01</p>"},
       R"({"browser":"Arc","html":"<p a=\"b\">\n\t\u0001</p>","t_ms":2,"title":"",)"
       R"("url":"https://a/?q=1&r=</script>"})"},
      {{3, "Safari", std::nullopt, "bad\xff", std::nullopt},
       "{\"browser\":\"Safari\",\"t_ms\":3,\"title\":\"bad\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_compact(html::to_value(c.snapshot)), c.text);
  }
}

}  // namespace
}  // namespace qv_schema
