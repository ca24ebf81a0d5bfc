#include "quen_lo_app_lib/sidecar.hpp"

#include <string>
#include <system_error>

#include "qv_platform/executable.hpp"

namespace quen_lo_app_lib {

std::filesystem::path resolve_sidecar(std::string_view name) {
  auto executable = qv_platform::executable_path();
  return resolve_sidecar_beside(executable ? std::optional(std::move(*executable)) : std::nullopt,
                                name);
}

std::filesystem::path resolve_sidecar_beside(const std::optional<std::filesystem::path>& executable,
                                             std::string_view name) {
  const std::filesystem::path bare{std::string(name)};
  if (!executable || !executable->has_parent_path()) return bare;
  const std::filesystem::path dir = executable->parent_path();
  std::error_code ec;
  const std::filesystem::path exact = dir / bare;
  if (std::filesystem::is_regular_file(exact, ec)) return exact;

  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return bare;
  const std::string with_suffix = std::string(name) + "-";
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Names compare as bytes, so an invalid sequence never equals a valid name.
    const std::string file_name = it->path().filename().string();
    if (file_name == name || file_name.starts_with(with_suffix)) return it->path();
  }
  return bare;
}

}  // namespace quen_lo_app_lib
