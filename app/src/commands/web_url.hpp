// The check and normal form of a web address handed to the system URL handler.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quen_lo_app_lib::commands::detail {

// `text` parsed as an absolute URL by the WHATWG URL Standard, so the handler opens exactly what
// a browser would read, and answered as its serialisation when the scheme is http or https.
// Errors: "invalid url" (the Standard's parser fails), "refusing to open non-web URL scheme: {}"
// (the parsed scheme, in lower case). Pure; any thread.
[[nodiscard]] std::expected<std::string, std::string> normalise_web_url(std::string_view text);

}  // namespace quen_lo_app_lib::commands::detail
