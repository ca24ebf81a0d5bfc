#include "origin.hpp"

#include <string>

namespace qv_shell::detail {

namespace {

// The scheme in lower case, or empty when `uri` has none.
std::string scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return {};
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return scheme;
}

}  // namespace

Origin origin_for(std::string_view uri) {
  static constexpr std::string_view kPrefix = "qv://localhost";
  if (uri.starts_with(kPrefix)) {
    const std::string_view rest = uri.substr(kPrefix.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
      return Origin::local(std::string(uri));
    }
  }
  return Origin::remote(std::string(uri));
}

bool navigation_allowed(std::string_view uri) {
  if (uri == "about:blank") return true;
  return scheme_of(uri) == kAppScheme;
}

}  // namespace qv_shell::detail
