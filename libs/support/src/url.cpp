#include "qv_support/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "idna.hpp"
#include "qv_support/utf8.hpp"

namespace qv_support {

namespace {

using CodePoints = std::u32string;

// Past the last code point; no scalar value has it.
constexpr char32_t kEof = 0xFFFFFFFF;

std::unexpected<UrlParseError> failure(std::string_view reason) {
  return std::unexpected(UrlParseError{reason});
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Percent-encode sets, as predicates on ASCII; everything past U+007E is in every set.
bool in_c0_control_set(char32_t c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(char32_t c) { return in_query_set(c) || c == '\''; }
bool in_path_set(char32_t c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

using EncodeSet = bool (*)(char32_t);

void percent_encode(std::string& out, char32_t c, EncodeSet in_set) {
  if (!in_set(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  utf8::append(bytes, c);
  for (const char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

std::string percent_encode(const CodePoints& text, EncodeSet in_set) {
  std::string out;
  for (const char32_t c : text) percent_encode(out, c, in_set);
  return out;
}

std::string to_utf8(const CodePoints& text) {
  std::string out;
  for (const char32_t c : text) utf8::append(out, c);
  return out;
}

// Bytes that are not UTF-8 become U+FFFD, so every later step sees scalar values only.
CodePoints decode(std::string_view bytes) {
  const std::string text = utf8::sanitize(bytes);
  CodePoints out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::decode_next(text, pos);
    if (!c) break;  // cannot happen on sanitised text
    out.push_back(*c);
  }
  return out;
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() &&
        is_ascii_hex(static_cast<unsigned char>(bytes[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(bytes[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(bytes[i + 2]))));
      i += 2;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- IPv4 ----

// The numbers that matter stay below 2^32; anything past this is failure either way.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kNumberCap) value = kNumberCap;
  }
  return value;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlParseError> parse_ipv4(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure("IPv4 address with too many parts");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return failure("invalid IPv4 address part");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure("IPv4 address part out of range");
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return failure("IPv4 address out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + '.' + std::to_string((address >> 16) & 0xFF) +
         '.' + std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// ---- IPv6 ----

std::expected<std::string, UrlParseError> parse_ipv6(const CodePoints& input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  const auto invalid = [] { return failure("invalid IPv6 address"); };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return invalid();
    pointer += 2;
    compress = ++piece;
  }
  while (at(pointer) != kEof) {
    if (piece == 8) return invalid();
    if (at(pointer) == ':') {
      if (compress) return invalid();
      ++pointer;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return invalid();
      pointer -= length;
      if (piece > 6) return invalid();
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return invalid();
          }
        }
        if (!is_ascii_digit(at(pointer))) return invalid();
        while (is_ascii_digit(at(pointer))) {
          const unsigned number = at(pointer) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return invalid();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return invalid();
          ++pointer;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == kEof) return invalid();
    } else if (at(pointer) != kEof) {
      return invalid();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }

  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compressed;
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > longest) {
      longest = end - i;
      compressed = i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compressed == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- domains ----

// The Standard's "domain to ASCII", then its check of what a domain may not hold.
std::expected<std::string, UrlParseError> domain_to_ascii(const std::string& domain) {
  auto ascii = idna::domain_to_ascii(domain);
  if (!ascii) return failure("domain refused by IDNA");
  std::string result = std::move(*ascii);
  for (const char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return failure("forbidden domain code point");
    }
  }
  return result;
}

std::expected<std::string, UrlParseError> parse_opaque_host(const CodePoints& input) {
  for (const char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return failure("forbidden host code point");
  }
  return percent_encode(input, in_c0_control_set);
}

std::expected<std::string, UrlParseError> parse_host(const CodePoints& input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return failure("unclosed IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::string domain = to_utf8(decode(percent_decode(to_utf8(input))));
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return ascii_domain;
  if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
  return ascii_domain;
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) &&
         (text[1] == ':' || text[1] == '|');
}

bool is_normalised_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

bool is_single_dot(std::string_view segment) { return segment == "." || lowered(segment) == "%2e"; }

bool is_double_dot(std::string_view segment) {
  const std::string s = lowered(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalised_windows_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  kSchemeStart,
  kScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// The input without leading and trailing C0 controls and spaces, and without tabs and newlines.
CodePoints cleaned(const CodePoints& raw) {
  std::size_t begin = 0;
  std::size_t end = raw.size();
  while (begin < end && raw[begin] <= 0x20) ++begin;
  while (end > begin && raw[end - 1] <= 0x20) --end;
  CodePoints out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out.push_back(raw[i]);
  }
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

std::expected<Url, UrlParseError> parse_url(std::string_view text) {
  const CodePoints input = cleaned(decode(text));
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  const auto at = [&](std::ptrdiff_t i) {
    return i >= 0 && i < size ? input[static_cast<std::size_t>(i)] : kEof;
  };
  const auto remaining_starts_with = [&](std::ptrdiff_t pointer, char32_t c) {
    return at(pointer + 1) == c;
  };

  Url url;
  bool special = false;
  State state = State::kSchemeStart;
  CodePoints buffer;
  std::string path_buffer;  // the path segment being read, already percent-encoded
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const char32_t c = at(pointer);
    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::kScheme;
        } else {
          return failure("missing scheme");
        }
        break;

      case State::kScheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining_starts_with(pointer, '/')) {
            state = State::kPathOrAuthority;
            ++pointer;
          } else {
            url.has_opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          // Without a base URL the "no scheme" state fails.
          return failure("missing scheme");
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with(pointer, '/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --pointer;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --pointer;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (const char32_t code_point : buffer) {
            if (code_point == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, code_point,
                           in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return failure("missing host");
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return failure("missing host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --pointer;
          if (special && buffer.empty()) return failure("missing host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char32_t digit : buffer) {
              port = port * 10 + (digit - '0');
              if (port > 65535) return failure("port out of range");
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --pointer;
        } else {
          return failure("invalid port");
        }
        break;

      case State::kFile:
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          const std::string text = to_utf8(buffer);
          if (is_windows_drive_letter(text)) {
            // Read as the path's first segment, not as a host.
            path_buffer = text;
            buffer.clear();
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --pointer;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(path_buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(path_buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(path_buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(path_buffer)) {
              path_buffer[1] = ':';
            }
            url.path.push_back(path_buffer);
          }
          path_buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          percent_encode(path_buffer, c, in_path_set);
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c == ' ') {
          // A space before "?" or "#" is kept visible, so stripping cannot change the URL.
          const char32_t next = at(pointer + 1);
          url.opaque_path += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode(url.opaque_path, c, in_c0_control_set);
        }
        break;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          *url.query += percent_encode(buffer, special ? in_special_query_set : in_query_set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kFragment:
        if (c != kEof) percent_encode(*url.fragment, c, in_fragment_set);
        break;
    }
    if (pointer >= size) break;
  }
  return url;
}

std::string Url::href() const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += *host;
    if (port) out += ':' + std::to_string(*port);
  }
  if (has_opaque_path) {
    out += opaque_path;
  } else {
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& segment : path) out += '/' + segment;
  }
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

}  // namespace qv_support
