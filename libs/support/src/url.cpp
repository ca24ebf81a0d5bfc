#include "qv_support/url.hpp"

#include <cstddef>
#include <cstdint>

#include "qv_support/try.hpp"
#include "url_host.hpp"
#include "url_text.hpp"

namespace qv_support {

using namespace url_detail;

namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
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
          QV_TRY_ASSIGN(url.host, parse_host(buffer, !special));
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --pointer;
          if (special && buffer.empty()) return failure("missing host");
          QV_TRY_ASSIGN(url.host, parse_host(buffer, !special));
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
            QV_TRY_ASSIGN(std::string host, parse_host(buffer, false));
            url.host = host == "localhost" ? std::string() : std::move(host);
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
