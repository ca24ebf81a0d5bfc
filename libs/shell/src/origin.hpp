// Which addresses belong to the application: the page's origin for the permission gate, and the
// navigation policy of the main frame. Pure functions; any thread.
#pragma once

#include <string_view>

#include "qv_shell/invoke.hpp"

namespace qv_shell::detail {

inline constexpr std::string_view kAppScheme = "qv";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAssetScheme = "asset";

// Local only for "qv://localhost" followed by nothing, "/", "?" or "#" (no user, no port);
// remote for every other address, an empty one included. The address is kept in the origin.
Origin origin_for(std::string_view uri);

// Whether a frame may navigate to `uri`: any address of the scheme qv, and about:blank.
// Everything else, http(s) links included, is refused and not opened elsewhere.
bool navigation_allowed(std::string_view uri);

}  // namespace qv_shell::detail
