// The URI schemes of the shell's web context: `qv` serves the embedded assets under the
// completed security policy, `asset` serves files within the asset scope of the context's
// security settings. Both are registered as secure and CORS-enabled. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "qv_shell/context.hpp"

namespace qv_shell::gtk {

// Registers both schemes on `web_context`, answering from `context`, which must outlive every
// request of the web context. A request that cannot be answered fails as "not found" and is
// logged with its reason.
void register_schemes(WebKitWebContext* web_context, const Context& context);

// The address of the page `url` (a path; leading slashes are ignored) under the scheme `qv`.
std::string page_uri(std::string_view url);

}  // namespace qv_shell::gtk
