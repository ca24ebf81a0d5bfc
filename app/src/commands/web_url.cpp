#include "web_url.hpp"

#include "qv_support/url.hpp"

namespace quen_lo_app_lib::commands::detail {

std::expected<std::string, std::string> normalise_web_url(std::string_view text) {
  const auto url = qv_support::parse_url(text);
  if (!url) return std::unexpected(std::string("invalid url"));
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected("refusing to open non-web URL scheme: " + url->scheme);
  }
  return url->href();
}

}  // namespace quen_lo_app_lib::commands::detail
