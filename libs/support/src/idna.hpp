// Host names to ASCII as web browsers read them: the URL Standard's "domain to ASCII" (not
// strict), by ICU's UTS #46 processing. Internal to qv_support; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv_support::idna {

// `domain` (UTF-8, already percent-decoded) in its ASCII form: UTS #46 ToASCII, nontransitional,
// with CheckBidi and CheckJoiners, without CheckHyphens, STD3 rules or DNS length checks, so
// "\u1E9E.com" is "xn--zca.com" and "a\u2020--" is accepted. nullopt where the Standard fails
// (a disallowed code point, an invalid "xn--" label, a bidi or joiner error, an empty result).
// Forbidden domain code points are left to the caller.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace qv_support::idna
