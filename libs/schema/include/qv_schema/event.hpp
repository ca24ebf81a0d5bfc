// Input event records: one `Event` per line of events.jsonl.
//
// Plain values. The writer is a pure function, safe from any thread; it is on the hot path of
// the event sink, so it appends into a caller-owned buffer without building a generic value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qv_schema/a11y.hpp"

namespace qv_schema::event {

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

// "left", "right", "middle".
const char* to_string(MouseButton b);

// Written only when at least one flag is true, and then only the true flags.
struct Modifiers {
  bool cmd = false;
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool fn = false;
  bool any() const { return cmd || shift || ctrl || alt || fn; }
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// The frontmost application (bundle identifier, else name).
struct WindowContext {
  std::string app;
  std::optional<std::string> window_title;
  friend bool operator==(const WindowContext&, const WindowContext&) = default;
};

// Pointer position `x`, `y` in global display points; `xn`, `yn` the same divided by the main
// display's width and height.
struct MouseMove {
  double x = 0.0, y = 0.0, xn = 0.0, yn = 0.0;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseDown {
  double x = 0.0, y = 0.0, xn = 0.0, yn = 0.0;
  MouseButton button = MouseButton::Left;
  friend bool operator==(const MouseDown&, const MouseDown&) = default;
};
struct MouseUp {
  double x = 0.0, y = 0.0, xn = 0.0, yn = 0.0;
  MouseButton button = MouseButton::Left;
  friend bool operator==(const MouseUp&, const MouseUp&) = default;
};
struct Scroll {
  double x = 0.0, y = 0.0, xn = 0.0, yn = 0.0, dx = 0.0, dy = 0.0;
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
// `key` is the virtual key code as decimal text; `text` what the press typed, if anything.
struct KeyDown {
  std::string key;
  std::optional<std::string> text;
  friend bool operator==(const KeyDown&, const KeyDown&) = default;
};
struct KeyUp {
  std::string key;
  friend bool operator==(const KeyUp&, const KeyUp&) = default;
};

// The variant index is the kind's number (0 mouse_move .. 5 key_up).
using EventKind = std::variant<MouseMove, MouseDown, MouseUp, Scroll, KeyDown, KeyUp>;

// The tag written under "type": "mouse_move", "mouse_down", "mouse_up", "scroll", "key_down",
// "key_up".
const char* type_tag(const EventKind& k);

struct Event {
  std::uint64_t t_ms = 0;  // session time
  std::optional<WindowContext> context;
  std::optional<a11y::ElementRef> target;
  Modifiers modifiers;
  EventKind kind;
  friend bool operator==(const Event&, const Event&) = default;
};

// Appends the event as one compact JSON object in declared key order ("t_ms", "context",
// "target", "modifiers", "type", the kind's fields) followed by a line feed. Never fails.
void append_json_line(std::string& out, const Event& e);
std::string to_json_line(const Event& e);

}  // namespace qv_schema::event
