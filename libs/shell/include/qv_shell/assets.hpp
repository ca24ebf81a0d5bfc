// The embedded interface assets: the built web interface compressed at build time, looked up by
// request path and served to the web view with a content type and, for pages, the completed
// content security policy. Read-only; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_shell {

// One served asset, decompressed for this request only.
struct ServedAsset {
  std::string path;                          // the asset path that matched ("/index.html")
  std::vector<std::uint8_t> bytes;
  std::string content_type;                  // "text/html", "text/javascript", ...
  std::optional<std::string> csp;            // the policy header, for pages only
};

// Required interface (the table's code may add members; these stay as they are):
class Assets {
 public:
  // The asset for a request path (as the web view asks for it, e.g. "/", "/assets/x.js",
  // percent-encoded or not) after the fallbacks to the page; nullopt when nothing matches.
  std::optional<ServedAsset> serve(std::string_view request_path) const;
  // (the table's data follows)
};

}  // namespace qv_shell
