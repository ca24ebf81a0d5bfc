// Standard reason phrases of HTTP status codes, for error texts that show a reply's status.
// Pure function, safe from any thread.
#pragma once

#include <string_view>

namespace qv_support::http {

// The reason phrase of `status` ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace qv_support::http
