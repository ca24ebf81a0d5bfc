// Whether a host names this machine, for the rule that plain http may go only to loopback.
// Pure function, safe from any thread.
#pragma once

#include <string_view>

namespace qv_support::http {

// True for "localhost" (any case), an IPv4 address in 127.0.0.0/8 and the bracketed IPv6
// loopback "[::1]" (as a URL parser hands out an IPv6 host). Names are not resolved.
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace qv_support::http
