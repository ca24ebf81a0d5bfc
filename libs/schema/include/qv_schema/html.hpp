// Browser page snapshot: one `HtmlSnapshot` per line of html.jsonl. Plain value.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv_schema::html {

struct HtmlSnapshot {
  std::uint64_t t_ms = 0;
  std::string browser;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> html;
  friend bool operator==(const HtmlSnapshot&, const HtmlSnapshot&) = default;
};

// The generic value (keys in byte-wise order, absent optional fields left out, invalid UTF-8
// stored as U+FFFD); write it with `qv_schema::json::write_compact`. Never fails.
nlohmann::json to_value(const HtmlSnapshot& s);

}  // namespace qv_schema::html
