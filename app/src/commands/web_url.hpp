// The check and normal form of a web address handed to the system URL handler.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quen_lo_app_lib::commands::detail {

// `text` parsed as an absolute http or https URL and written in its normal form: scheme and host
// in lower case, the default port dropped, "/" as the path when there is none, dot segments
// resolved. Leading and trailing control characters and spaces are ignored, tabs and line breaks
// removed, and, as browsers do for web addresses, backslashes read as slashes before the query.
// Errors: "invalid url" (no scheme, or not a URL), "refusing to open non-web URL scheme: {}"
// (the scheme in lower case). Pure; any thread.
std::expected<std::string, std::string> normalise_web_url(std::string_view text);

}  // namespace quen_lo_app_lib::commands::detail
