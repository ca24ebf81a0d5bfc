// Accessibility records: one `A11ySnapshot` per line of a11y.jsonl, and the `ElementRef` an
// event carries as its target. Plain values; share them like any value type.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv_schema::a11y {

// An element's top-left corner in global display points, and its size.
struct Bounds {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct ElementRef {
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<Bounds> bounds;
  friend bool operator==(const ElementRef&, const ElementRef&) = default;
};

struct A11yNode {
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<Bounds> bounds;
  std::string path;
  friend bool operator==(const A11yNode&, const A11yNode&) = default;
};

struct A11ySnapshot {
  std::uint64_t t_ms = 0;
  std::vector<A11yNode> nodes;
  std::optional<std::string> window_title;
  // Left out of the JSON when empty.
  std::vector<ElementRef> elements;
  friend bool operator==(const A11ySnapshot&, const A11ySnapshot&) = default;
};

// The generic value of a record: objects keyed in byte-wise order (write it with
// `qv_schema::json::write_compact`), absent optional fields left out, `nodes` always present,
// `elements` only when not empty. Texts that are not valid UTF-8 are stored with U+FFFD.
// Never fails.
nlohmann::json to_value(const Bounds& b);
nlohmann::json to_value(const ElementRef& e);
nlohmann::json to_value(const A11yNode& n);
nlohmann::json to_value(const A11ySnapshot& s);

}  // namespace qv_schema::a11y
