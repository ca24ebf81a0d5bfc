#include "url_text.hpp"

#include "qv_support/utf8.hpp"

namespace qv_support::url_detail {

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

}  // namespace qv_support::url_detail
