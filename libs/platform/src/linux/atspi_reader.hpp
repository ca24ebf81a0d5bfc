// The reader: single reads of one object (its role, states, children, extents, the object at
// a point), an application's active window and the hit test, each bounded by a time-out.
// Holds a reference to the bus; one per call, on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "atspi_bus.hpp"

namespace qv_platform::atspi {

class Reader {
 public:
  Reader(Bus& bus, int timeout_ms) : bus_(bus), timeout_ms_(timeout_ms) {}

  std::expected<std::uint32_t, ax::AxError> role(const Ref& ref);
  std::expected<std::uint64_t, ax::AxError> states(const Ref& ref);
  std::expected<std::string, ax::AxError> text_property(const Ref& ref, const char* name);
  std::expected<std::optional<Ref>, ax::AxError> parent(const Ref& ref);
  std::expected<std::vector<Ref>, ax::AxError> children(const Ref& ref);
  // The children named one by one: ChildCount, then GetChildAtIndex for each (a few at most:
  // a socket embeds one object).
  std::expected<std::vector<Ref>, ax::AxError> children_by_index(const Ref& ref);
  std::expected<Extents, ax::AxError> extents(const Ref& ref);
  std::expected<std::optional<Ref>, ax::AxError> child_at(const Ref& ref, double x, double y);
  // The application's top-level window that is active, else (when `or_showing`) the first
  // one on screen.
  std::expected<std::optional<Ref>, ax::AxError> window(const Ref& app, bool or_showing);
  // The deepest element of application `app` at a screen position: its window there (the
  // active one first), then as deep as its children answer; when no popup was there as the
  // position was pressed (`popup_pressed` false), not into a popup that a combo box opened.
  std::expected<Ref, ax::AxError> hit_test(const Ref& app, double x, double y,
                                           bool popup_pressed = true);

 private:
  std::optional<Ref> filler_child_at(const Ref& ref, double x, double y);

  Bus& bus_;
  int timeout_ms_;
};

}  // namespace qv_platform::atspi
