#include "idna.hpp"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <memory>

namespace qv_support::idna {
namespace {

struct IdnaClose {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// ICU's UTS #46 object is immutable once made and may be shared between threads.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaClose> idna = [] {
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaClose> made(uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &error));
    return U_SUCCESS(error) ? std::move(made) : nullptr;
  }();
  return idna.get();
}

// What ICU reports that the Standard's settings do not check: CheckHyphens=false and
// VerifyDnsLength=false (empty labels and the length limits belong to the latter).
constexpr std::uint32_t kNotChecked = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                      UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                      UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Where UTS #46 changed after the Unicode version of the ICU this builds with (Debian 12's ICU
// 72 has Unicode 15.0): code points it now maps, or ignores (kDeleted), to what that ICU accepts.
// Without this "\u1E9E" would become "ss" where browsers read "\u00DF", and the rest would be
// refused. Each entry was checked against the URL Standard's reference implementation; code
// points new since Unicode 15.0 stay refused.
constexpr char32_t kDeleted = 0;
struct LaterMapping {
  char32_t from;
  char32_t to;
};
// clang-format off
constexpr LaterMapping kLaterMappings[] = {
    {0x4C0, 0x4CF}, {0x10A0, 0x2D00}, {0x10A1, 0x2D01}, {0x10A2, 0x2D02}, {0x10A3, 0x2D03},
    {0x10A4, 0x2D04}, {0x10A5, 0x2D05}, {0x10A6, 0x2D06}, {0x10A7, 0x2D07}, {0x10A8, 0x2D08},
    {0x10A9, 0x2D09}, {0x10AA, 0x2D0A}, {0x10AB, 0x2D0B}, {0x10AC, 0x2D0C}, {0x10AD, 0x2D0D},
    {0x10AE, 0x2D0E}, {0x10AF, 0x2D0F}, {0x10B0, 0x2D10}, {0x10B1, 0x2D11}, {0x10B2, 0x2D12},
    {0x10B3, 0x2D13}, {0x10B4, 0x2D14}, {0x10B5, 0x2D15}, {0x10B6, 0x2D16}, {0x10B7, 0x2D17},
    {0x10B8, 0x2D18}, {0x10B9, 0x2D19}, {0x10BA, 0x2D1A}, {0x10BB, 0x2D1B}, {0x10BC, 0x2D1C},
    {0x10BD, 0x2D1D}, {0x10BE, 0x2D1E}, {0x10BF, 0x2D1F}, {0x10C0, 0x2D20}, {0x10C1, 0x2D21},
    {0x10C2, 0x2D22}, {0x10C3, 0x2D23}, {0x10C4, 0x2D24}, {0x10C5, 0x2D25}, {0x115F, kDeleted},
    {0x1160, kDeleted}, {0x17B4, kDeleted}, {0x17B5, kDeleted}, {0x180E, kDeleted}, {0x1E9E, 0xDF},
    {0x2061, kDeleted}, {0x2062, kDeleted}, {0x2063, kDeleted}, {0x206A, kDeleted},
    {0x206B, kDeleted}, {0x206C, kDeleted}, {0x206D, kDeleted}, {0x206E, kDeleted},
    {0x206F, kDeleted}, {0x2132, 0x214E}, {0x2183, 0x2184}, {0x3164, kDeleted}, {0xA7CB, 0x264},
    {0xA7D2, 0xA7D3}, {0xA7D4, 0xA7D5}, {0xA7DC, 0x19B}, {0xA7F1, 0x73}, {0xFFA0, kDeleted},
    {0x1CCD6, 0x61}, {0x1CCD7, 0x62}, {0x1CCD8, 0x63}, {0x1CCD9, 0x64}, {0x1CCDA, 0x65},
    {0x1CCDB, 0x66}, {0x1CCDC, 0x67}, {0x1CCDD, 0x68}, {0x1CCDE, 0x69}, {0x1CCDF, 0x6A},
    {0x1CCE0, 0x6B}, {0x1CCE1, 0x6C}, {0x1CCE2, 0x6D}, {0x1CCE3, 0x6E}, {0x1CCE4, 0x6F},
    {0x1CCE5, 0x70}, {0x1CCE6, 0x71}, {0x1CCE7, 0x72}, {0x1CCE8, 0x73}, {0x1CCE9, 0x74},
    {0x1CCEA, 0x75}, {0x1CCEB, 0x76}, {0x1CCEC, 0x77}, {0x1CCED, 0x78}, {0x1CCEE, 0x79},
    {0x1CCEF, 0x7A}, {0x1CCF0, 0x30}, {0x1CCF1, 0x31}, {0x1CCF2, 0x32}, {0x1CCF3, 0x33},
    {0x1CCF4, 0x34}, {0x1CCF5, 0x35}, {0x1CCF6, 0x36}, {0x1CCF7, 0x37}, {0x1CCF8, 0x38},
    {0x1CCF9, 0x39}, {0x1D173, kDeleted}, {0x1D174, kDeleted}, {0x1D175, kDeleted},
    {0x1D176, kDeleted}, {0x1D177, kDeleted}, {0x1D178, kDeleted}, {0x1D179, kDeleted},
    {0x1D17A, kDeleted}, {0x2F868, 0x36FC}, {0x2F874, 0x5F53}, {0x2F91F, 0x243AB},
    {0x2F95F, 0x7AEE}, {0x2F9BF, 0x45D7}
};
// clang-format on

// `domain` with the later mappings applied; nullopt when none applies.
std::optional<std::string> with_later_mappings(std::string_view domain) {
  const auto mapping = [](UChar32 c) -> const LaterMapping* {
    const auto* it = std::lower_bound(
        std::begin(kLaterMappings), std::end(kLaterMappings), static_cast<char32_t>(c),
        [](const LaterMapping& m, char32_t value) { return m.from < value; });
    return it != std::end(kLaterMappings) && it->from == static_cast<char32_t>(c) ? it : nullptr;
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(domain.data());
  const auto length = static_cast<int32_t>(domain.size());
  bool any = false;
  for (int32_t i = 0; i < length && !any;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    any = mapping(c) != nullptr;
  }
  if (!any) return std::nullopt;
  std::string out;
  out.reserve(domain.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    const LaterMapping* m = mapping(c);
    if (m == nullptr) {
      out.append(
          domain.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (m->to != kDeleted) {
      std::uint8_t encoded[U8_MAX_LENGTH];
      int32_t n = 0;
      U8_APPEND_UNSAFE(encoded, n, static_cast<UChar32>(m->to));
      out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
    }
  }
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

bool has_ace_label(std::string_view domain) {
  for (std::size_t start = 0; start <= domain.size();) {
    const std::size_t dot = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, dot - start);
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-') {
      return true;
    }
    start = dot + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_ascii(domain) && !has_ace_label(domain)) {
    // The Standard's shortcut: for such names the mapping is lower-casing alone.
    result.resize(domain.size());
    std::transform(domain.begin(), domain.end(), result.begin(), ascii_lower);
  } else {
    const auto premapped = with_later_mappings(domain);
    if (premapped) domain = *premapped;
    const UIDNA* idna = uts46();
    if (idna == nullptr || domain.size() > INT_MAX) return std::nullopt;
    // Room for every label to grow by its "xn--" prefix and some Punycode; ICU says when more
    // is needed.
    result.resize(domain.size() * 2 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode error = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length =
          uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                 result.data(), static_cast<int32_t>(result.size()), &info, &error);
      if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(length));
        continue;
      }
      if (U_FAILURE(error) || (info.errors & ~kNotChecked) != 0) return std::nullopt;
      result.resize(static_cast<std::size_t>(length));
      break;
    }
  }
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace qv_support::idna
