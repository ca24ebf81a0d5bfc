#include "qv_schema/event.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qv_schema::event {
namespace {

Event at(std::uint64_t t_ms, EventKind kind) {
  Event e;
  e.t_ms = t_ms;
  e.kind = std::move(kind);
  return e;
}

TEST(SchemaEventLine, MatchesTheDocumentedExamples) {
  Event down =
      at(1532, MouseDown{840.25, 466.0, 0.5835069444444444, 0.5177777777777778, MouseButton::Left});
  down.context = WindowContext{"com.apple.Safari", std::nullopt};
  down.target =
      a11y::ElementRef{"AXButton", "OK", std::nullopt, a11y::Bounds{812.0, 455.5, 64.0, 22.0}};
  down.modifiers.cmd = true;
  down.modifiers.shift = true;
  EXPECT_EQ(to_json_line(down),
            R"({"t_ms":1532,"context":{"app":"com.apple.Safari"},"target":{"role":"AXButton",)"
            R"("name":"OK","bounds":{"x":812.0,"y":455.5,"w":64.0,"h":22.0}},)"
            R"("modifiers":{"cmd":true,"shift":true},"type":"mouse_down","x":840.25,"y":466.0,)"
            R"("xn":0.5835069444444444,"yn":0.5177777777777778,"button":"left"})"
            "\n");
  EXPECT_EQ(to_json_line(at(1610, KeyDown{"0", "a"})),
            "{\"t_ms\":1610,\"type\":\"key_down\",\"key\":\"0\",\"text\":\"a\"}\n");
}

TEST(SchemaEventLine, WritesEachKindWithItsFieldsInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    Event event;
    const char* line;
  } cases[] = {
      {at(0, MouseMove{1.0, 2.5, 0.0, 1.0}),
       R"({"t_ms":0,"type":"mouse_move","x":1.0,"y":2.5,"xn":0.0,"yn":1.0})"},
      {at(7, MouseUp{-0.0, 1e16, 1e-7, 0.1, MouseButton::Right}),
       R"({"t_ms":7,"type":"mouse_up","x":-0.0,"y":1e+16,"xn":1e-7,"yn":0.1,"button":"right"})"},
      {at(8, MouseDown{0, 0, 0, 0, MouseButton::Middle}),
       R"({"t_ms":8,"type":"mouse_down","x":0.0,"y":0.0,"xn":0.0,"yn":0.0,"button":"middle"})"},
      {at(9, Scroll{10, 20, 0.5, 0.25, -3.0, 1.5}),
       R"({"t_ms":9,"type":"scroll","x":10.0,"y":20.0,"xn":0.5,"yn":0.25,"dx":-3.0,"dy":1.5})"},
      {at(18446744073709551615u, KeyDown{"36", std::nullopt}),
       R"({"t_ms":18446744073709551615,"type":"key_down","key":"36"})"},
      {at(11, KeyDown{"0", ""}), R"({"t_ms":11,"type":"key_down","key":"0","text":""})"},
      {at(12, KeyUp{"36"}), R"({"t_ms":12,"type":"key_up","key":"36"})"},
      {at(13,
          MouseMove{nan, std::numeric_limits<double>::infinity(), 5e-324, 1.7976931348623157e308}),
       R"({"t_ms":13,"type":"mouse_move","x":null,"y":null,"xn":5e-324,)"
       R"("yn":1.7976931348623157e+308})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_line(c.event), std::string(c.line) + "\n");
  }
}

TEST(SchemaEventLine, WritesOnlyTheModifierFlagsThatAreSet) {
  const struct {
    Modifiers modifiers;
    const char* member;  // what follows "t_ms"
  } cases[] = {
      {{}, ""},
      {{.fn = true}, R"(,"modifiers":{"fn":true})"},
      {{.ctrl = true, .alt = true}, R"(,"modifiers":{"ctrl":true,"alt":true})"},
      {{true, true, true, true, true},
       R"(,"modifiers":{"cmd":true,"shift":true,"ctrl":true,"alt":true,"fn":true})"},
  };
  for (const auto& c : cases) {
    Event e = at(1, KeyUp{"56"});
    e.modifiers = c.modifiers;
    EXPECT_EQ(to_json_line(e),
              std::string(R"({"t_ms":1)") + c.member + R"(,"type":"key_up","key":"56"})" + "\n");
  }
}

TEST(SchemaEventLine, WritesOptionalContextAndTargetFieldsOnlyWhenPresent) {
  Event e = at(5, KeyUp{"1"});
  e.context = WindowContext{"Finder", "Docs \"2\""};
  e.target = a11y::ElementRef{"AXTextField", std::nullopt, "v", std::nullopt};
  EXPECT_EQ(to_json_line(e),
            R"({"t_ms":5,"context":{"app":"Finder","window_title":"Docs \"2\""},)"
            R"("target":{"role":"AXTextField","value":"v"},"type":"key_up","key":"1"})"
            "\n");
}

TEST(SchemaEventLine, WritesInvalidUtf8TextWithReplacementCharacter) {
  Event e = at(3, KeyDown{"0", std::string("\xff\n")});
  e.context = WindowContext{"bad\xc3", std::nullopt};
  EXPECT_EQ(to_json_line(e),
            "{\"t_ms\":3,\"context\":{\"app\":\"bad\xef\xbf\xbd\"},\"type\":\"key_down\","
            "\"key\":\"0\",\"text\":\"\xef\xbf\xbd\\n\"}\n");
}

TEST(SchemaEventLine, AppendsToWhatTheBufferHolds) {
  std::string buf = "x";
  append_json_line(buf, at(1, KeyUp{"2"}));
  append_json_line(buf, at(2, KeyUp{"3"}));
  EXPECT_EQ(buf,
            "x{\"t_ms\":1,\"type\":\"key_up\",\"key\":\"2\"}\n"
            "{\"t_ms\":2,\"type\":\"key_up\",\"key\":\"3\"}\n");
}

TEST(SchemaEventKindTags, FollowTheKindNumbers) {
  EXPECT_STREQ(type_tag(MouseMove{}), "mouse_move");
  EXPECT_STREQ(type_tag(MouseDown{}), "mouse_down");
  EXPECT_STREQ(type_tag(MouseUp{}), "mouse_up");
  EXPECT_STREQ(type_tag(Scroll{}), "scroll");
  EXPECT_STREQ(type_tag(KeyDown{}), "key_down");
  EXPECT_STREQ(type_tag(KeyUp{}), "key_up");
  EXPECT_EQ(EventKind(KeyUp{}).index(), 5u);
}

}  // namespace
}  // namespace qv_schema::event
