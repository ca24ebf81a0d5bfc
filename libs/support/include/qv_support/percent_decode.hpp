// Percent-decoding of URL text (paths, hosts, form fields). Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv_support {

// `text` with each "%XX" (two hex digits, either case) replaced by its byte; a "%" without two hex
// digits after it stays as it is. The result is bytes: the caller decides what invalid UTF-8 means.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace qv_support
