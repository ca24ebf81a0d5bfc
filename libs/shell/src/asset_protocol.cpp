#include "qv_shell/asset_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "qv_support/percent_decode.hpp"

namespace qv_shell {

namespace fs = std::filesystem;

std::string_view asset_path_error_text(AssetPathError error) {
  switch (error) {
    case AssetPathError::kMalformed:
      return "asset path is not a plain absolute path";
    case AssetPathError::kNotFound:
      return "asset file not found";
    case AssetPathError::kOutsideScope:
      return "asset file is outside the asset scope";
    case AssetPathError::kNotRegularFile:
      return "asset path is not a regular file";
  }
  return "asset path refused";
}

std::expected<fs::path, std::string> asset_scope_root(std::string_view pattern,
                                                      const fs::path& app_data_dir) {
  constexpr std::string_view kVariable = "$APPDATA";
  constexpr std::string_view kAnyDepth = "/**";
  if (!pattern.starts_with(kVariable) || !pattern.ends_with(kAnyDepth) ||
      pattern.size() < kVariable.size() + kAnyDepth.size()) {
    return std::unexpected(fmt::format("unsupported asset scope pattern \"{}\"", pattern));
  }
  const std::string_view middle =
      pattern.substr(kVariable.size(), pattern.size() - kVariable.size() - kAnyDepth.size());
  // The rest must be plain directory names: no further wildcard or variable, no "..".
  if (!middle.empty() && !middle.starts_with('/')) {
    return std::unexpected(fmt::format("unsupported asset scope pattern \"{}\"", pattern));
  }
  fs::path root = app_data_dir;
  for (const fs::path& part : fs::path(std::string(middle)).relative_path()) {
    const std::string name = part.string();
    if (name == ".." || name == "." || name.find_first_of("*?[]$") != std::string::npos) {
      return std::unexpected(fmt::format("unsupported asset scope pattern \"{}\"", pattern));
    }
    root /= part;
  }
  return root;
}

std::expected<fs::path, AssetPathError> resolve_asset_path(std::string_view request_path,
                                                           const fs::path& scope_root) {
  std::string decoded = qv_support::percent_decode(request_path);
  if (decoded.find('\0') != std::string::npos) return std::unexpected(AssetPathError::kMalformed);
  // "/" + an encoded absolute path decodes to "//..."; the URL's own slash is not part of it.
  if (decoded.starts_with("//")) decoded.erase(0, 1);
  const fs::path requested(decoded);
  if (!requested.is_absolute()) return std::unexpected(AssetPathError::kMalformed);
  // Refused outright rather than resolved: no page of ours builds such a path.
  if (std::ranges::any_of(requested, [](const fs::path& part) { return part == ".."; })) {
    return std::unexpected(AssetPathError::kMalformed);
  }

  std::error_code ec;
  const fs::path root = fs::canonical(scope_root, ec);
  if (ec) return std::unexpected(AssetPathError::kNotFound);
  const fs::path file = fs::canonical(requested, ec);
  if (ec) return std::unexpected(AssetPathError::kNotFound);

  // Component-wise, so "<root>-other/x" does not count as below "<root>".
  const auto [root_end, file_rest] = std::ranges::mismatch(root, file);
  if (root_end != root.end() || file_rest == file.end()) {
    return std::unexpected(AssetPathError::kOutsideScope);
  }
  const fs::file_status status = fs::status(file, ec);
  if (ec) return std::unexpected(AssetPathError::kNotFound);
  if (!fs::is_regular_file(status)) return std::unexpected(AssetPathError::kNotRegularFile);
  return file;
}

}  // namespace qv_shell
