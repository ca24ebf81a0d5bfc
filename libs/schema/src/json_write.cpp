#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "qv_schema/json.hpp"
#include "qv_support/utf8.hpp"

namespace qv_schema::json {

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[40];
  const double mag = std::fabs(v);
  // Positions in points are whole or short binary fractions. A multiple of 1/256 below 1e6 has
  // at most 14 significant digits, so its exact decimal expansion is its shortest text.
  const double scaled = mag * 256.0;
  if (mag < 1e6 && scaled == std::floor(scaled)) {
    const auto n = static_cast<std::uint32_t>(scaled);
    char* o = buf;
    if (std::signbit(v)) *o++ = '-';
    o = std::to_chars(o, buf + sizeof buf, n >> 8).ptr;
    *o++ = '.';
    std::uint32_t frac = (n & 255) * 390625;  // hundred-millionths
    char digits[8];
    for (int i = 7; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = 8;
    while (len > 1 && digits[len - 1] == '0') --len;
    out.append(buf, o);
    out.append(digits, static_cast<std::size_t>(len));
    return;
  }
  // A double at or above the double nearest 1e-5 and below 1e16 has a shortest text whose
  // first significant digit has a power of ten in -5..15: plain form. std::to_chars gives the
  // shortest round-trip digits in either layout; we only adjust the decoration.
  if (mag == 0.0 || (mag >= 1e-5 && mag < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    if (std::memchr(buf, '.', static_cast<std::size_t>(r.ptr - buf)) == nullptr) out += ".0";
    return;
  }
  // Scientific: to_chars pads the exponent to two digits ("1e-06"); ours has no leading zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  char* e = static_cast<char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
  out.append(buf, e + 2);  // mantissa, 'e' and the sign
  char* digits = e + 2;
  while (digits + 1 < r.ptr && *digits == '0') ++digits;
  out.append(digits, r.ptr);
}

namespace {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes written as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  if (qv_support::utf8::is_valid(s)) {
    append_escaped(out, s);
  } else {
    append_escaped(out, qv_support::utf8::sanitize(s));
  }
}

namespace {

template <typename J>
void write_value(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      append_int(out, v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      append_uint(out, v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      append_double(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      append_string(out, v.template get_ref<const typename J::string_t&>());
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.template get_ref<const typename J::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.template get_ref<const typename J::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        write_value(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

void indent(std::string& out, std::size_t level) { out.append(level * 2, ' '); }

void write_pretty_value(std::string& out, const nlohmann::ordered_json& v, std::size_t level) {
  if (v.is_object() && !v.empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [k, e] : v.get_ref<const nlohmann::ordered_json::object_t&>()) {
      if (!first) out += ",\n";
      first = false;
      indent(out, level + 1);
      append_string(out, k);
      out += ": ";
      write_pretty_value(out, e, level + 1);
    }
    out.push_back('\n');
    indent(out, level);
    out.push_back('}');
  } else if (v.is_array() && !v.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& e : v.get_ref<const nlohmann::ordered_json::array_t&>()) {
      if (!first) out += ",\n";
      first = false;
      indent(out, level + 1);
      write_pretty_value(out, e, level + 1);
    }
    out.push_back('\n');
    indent(out, level);
    out.push_back(']');
  } else {
    write_value(out, v);
  }
}

}  // namespace

void append_compact(std::string& out, const nlohmann::json& v) { write_value(out, v); }
void append_compact(std::string& out, const nlohmann::ordered_json& v) { write_value(out, v); }

std::string write_compact(const nlohmann::json& v) {
  std::string out;
  write_value(out, v);
  return out;
}

std::string write_compact(const nlohmann::ordered_json& v) {
  std::string out;
  write_value(out, v);
  return out;
}

std::string write_pretty(const nlohmann::ordered_json& v) {
  std::string out;
  write_pretty_value(out, v, 0);
  return out;
}

}  // namespace qv_schema::json
