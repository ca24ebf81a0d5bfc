#include "qv_store/error.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "qv_support/utf8.hpp"

namespace qv_store {

StoreError StoreError::sqlite(int code, std::string message) {
  return StoreError(Kind::Sqlite, std::move(message), code);
}

StoreError StoreError::database(std::string message) {
  return StoreError(Kind::Sqlite, std::move(message), 0);
}

StoreError StoreError::conversion(int column, StoreError cause) {
  StoreError error(Kind::Sqlite,
                   fmt::format("conversion failed for column {}: {}", column, cause.to_string()),
                   0);
  error.cause_ = std::make_shared<const StoreError>(std::move(cause));
  return error;
}

StoreError StoreError::json(std::string message) {
  return StoreError(Kind::Json, std::move(message), 0);
}

StoreError StoreError::corrupt(std::string message) {
  return StoreError(Kind::Corrupt, std::move(message), 0);
}

std::string StoreError::to_string() const {
  switch (kind_) {
    case Kind::Sqlite:
      return "sqlite error: " + message_;
    case Kind::Json:
      return "serialization error: " + message_;
    case Kind::Corrupt:
      return "corrupt data: " + message_;
  }
  return message_;
}

namespace {

// Characters shown escaped rather than printed: controls, invisible format characters,
// separators and noncharacters, which would otherwise hide what a stored text holds.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (c == 0xad || c == 0x061c || c == 0x180e) return true;
  if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e)) return true;
  if (c >= 0x2060 && c <= 0x206f) return true;
  if (c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb)) return true;
  if ((c & 0xfffe) == 0xfffe) return true;  // U+xxFFFE / U+xxFFFF noncharacters
  if (c >= 0xfdd0 && c <= 0xfdef) return true;
  if (c >= 0xe000 && c <= 0xf8ff) return true;  // private use
  if (c >= 0xe0000) return true;                // tags, variation selectors, private planes
  return false;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = qv_support::utf8::decode_next(text, pos);
    if (!c) {
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (*c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_unprintable(*c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qv_store
