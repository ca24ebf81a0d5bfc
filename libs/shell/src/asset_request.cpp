#include "asset_request.hpp"

#include <string>
#include <system_error>

namespace qv_shell::detail {

namespace {

std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// Whether `path` lies strictly below `base` (both canonical), compared by component.
bool strictly_below(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return p != path.end();
}

}  // namespace

std::optional<std::filesystem::path> asset_file_for(std::string_view request_path,
                                                    const SecurityConfig& security,
                                                    const std::filesystem::path& app_data_dir) {
  if (!security.asset_protocol_enabled) return std::nullopt;
  const auto decoded = percent_decode(request_path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  std::error_code ec;
  const auto file = std::filesystem::canonical(*decoded, ec);
  if (ec || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  static constexpr std::string_view kAppData = "$APPDATA";
  static constexpr std::string_view kAnyDepth = "/**";
  for (const auto& pattern : security.asset_scope) {
    std::string_view text = pattern;
    if (!text.ends_with(kAnyDepth)) continue;
    text.remove_suffix(kAnyDepth.size());
    std::filesystem::path base;
    if (text.starts_with(kAppData) &&
        (text.size() == kAppData.size() || text[kAppData.size()] == '/')) {
      base = app_data_dir.string() + std::string(text.substr(kAppData.size()));
    } else if (text.starts_with('/')) {
      base = std::string(text);
    } else {
      continue;
    }
    if (base.empty() || std::string_view(base.string()).find('*') != std::string_view::npos) {
      continue;
    }
    const auto canonical_base = std::filesystem::canonical(base, ec);
    if (ec) continue;
    if (strictly_below(file, canonical_base)) return file;
  }
  return std::nullopt;
}

}  // namespace qv_shell::detail
