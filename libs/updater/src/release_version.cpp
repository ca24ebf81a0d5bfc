// The version a release's signature binds: a field of the minisign trusted comment, which the
// global signature covers, beside the timestamp and file name that minisign itself writes there.
#include <fmt/format.h>

#include "qv_shell/updater.hpp"

namespace qv_shell::updater {
namespace {

constexpr std::string_view kVersionField = "version:";

}  // namespace

std::string release_trusted_comment(std::int64_t timestamp, std::string_view file_name,
                                    std::string_view version) {
  return fmt::format("timestamp:{}\tfile:{}\t{}{}", timestamp, file_name, kVersionField, version);
}

std::expected<std::string, std::string> signed_version(const minisign::Signature& sig) {
  std::optional<std::string_view> found;
  std::string_view rest = sig.trusted_comment;
  for (;;) {
    const std::size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with(kVersionField)) {
      // Two would leave the choice to whoever reads the comment.
      if (found) return std::unexpected("the signature names more than one version");
      found = field.substr(kVersionField.size());
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!found || found->empty()) return std::unexpected("the signature names no version");
  return std::string(*found);
}

}  // namespace qv_shell::updater
