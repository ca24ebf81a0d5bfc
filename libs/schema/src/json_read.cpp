#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "fmt/format.h"
#include "qv_schema/json.hpp"
#include "qv_support/try.hpp"
#include "qv_support/utf8.hpp"

namespace qv_schema::json {

// ---- Value --------------------------------------------------------------------------------

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}
Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.data_ = u;
  return v;
}
Value Value::negative_integer(std::int64_t i) {
  Value v;
  v.data_ = i;
  return v;
}
Value Value::real(double d) {
  Value v;
  v.data_ = Real{d};
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}
Value Value::array(Array a) {
  Value v;
  v.data_ = std::move(a);
  return v;
}
Value Value::object(Object o) {
  Value v;
  v.data_ = std::move(o);
  return v;
}

Value::Kind Value::kind() const {
  switch (data_.index()) {
    case 0:
      return Kind::kNull;
    case 1:
      return Kind::kBool;
    case 2:
    case 3:
    case 4:
      return Kind::kNumber;
    case 5:
      return Kind::kString;
    case 6:
      return Kind::kArray;
    default:
      return Kind::kObject;
  }
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  if (const auto* r = std::get_if<Real>(&data_)) return r->d;
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  return std::nullopt;
}

const std::string* Value::as_string() const { return std::get_if<std::string>(&data_); }
const Value::Array* Value::as_array() const { return std::get_if<Array>(&data_); }
const Value::Object* Value::as_object() const { return std::get_if<Object>(&data_); }

// ---- Parser -------------------------------------------------------------------------------

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Value, ReadError> parse_document() {
    skip_ws();
    auto v = parse_value(0);
    if (!v) return v;
    skip_ws();
    if (pos_ != s_.size()) return fail("trailing characters after the JSON value");
    return v;
  }

 private:
  std::unexpected<ReadError> fail(std::string_view what) const {
    return std::unexpected(ReadError{fmt::format("{} at offset {}", what, pos_)});
  }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  void skip_ws() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool consume_literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  std::expected<Value, ReadError> parse_value(std::size_t depth) {
    if (at_end()) return fail("unexpected end of input");
    switch (peek()) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"': {
        QV_TRY_ASSIGN(auto s, parse_string());
        return Value::string(std::move(s));
      }
      case 't':
        if (consume_literal("true")) return Value::boolean(true);
        return fail("invalid literal");
      case 'f':
        if (consume_literal("false")) return Value::boolean(false);
        return fail("invalid literal");
      case 'n':
        if (consume_literal("null")) return Value::null();
        return fail("invalid literal");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
        return fail("expected a JSON value");
    }
  }

  std::expected<Value, ReadError> parse_object(std::size_t depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    ++pos_;  // '{'
    Value::Object members;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return Value::object(std::move(members));
    }
    for (;;) {
      skip_ws();
      if (at_end() || peek() != '"') return fail("expected an object key");
      QV_TRY_ASSIGN(auto key, parse_string());
      skip_ws();
      if (at_end() || peek() != ':') return fail("expected ':'");
      ++pos_;
      skip_ws();
      auto v = parse_value(depth);
      if (!v) return v;
      members.emplace_back(std::move(key), std::move(*v));
      skip_ws();
      if (at_end()) return fail("unexpected end of input in an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return Value::object(std::move(members));
      }
      return fail("expected ',' or '}'");
    }
  }

  std::expected<Value, ReadError> parse_array(std::size_t depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    ++pos_;  // '['
    Value::Array elements;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return Value::array(std::move(elements));
    }
    for (;;) {
      skip_ws();
      auto v = parse_value(depth);
      if (!v) return v;
      elements.push_back(std::move(*v));
      skip_ws();
      if (at_end()) return fail("unexpected end of input in an array");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return Value::array(std::move(elements));
      }
      return fail("expected ',' or ']'");
    }
  }

  std::optional<std::uint32_t> parse_hex4() {
    if (s_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    pos_ += 4;
    return v;
  }

  std::expected<std::string, ReadError> parse_string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        ++pos_;
        if (at_end()) return fail("unterminated string");
        const char e = peek();
        ++pos_;
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            auto hi = parse_hex4();
            if (!hi) return fail("invalid \\u escape");
            std::uint32_t cp = *hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (!consume_literal("\\u")) return fail("lone high surrogate");
              auto lo = parse_hex4();
              if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return fail("lone high surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            qv_support::utf8::append(out, cp);
            break;
          }
          default:
            --pos_;
            return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      const std::size_t start = pos_;
      if (!qv_support::utf8::decode_next(s_, pos_)) return fail("invalid UTF-8 in string");
      out.append(s_.data() + start, pos_ - start);
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::expected<Value, ReadError> parse_number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end() || !is_digit(peek())) return fail("invalid number");
    const std::size_t int_start = pos_;
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    const std::size_t int_end = pos_;
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end() || !is_digit(peek())) return fail("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    std::int64_t explicit_exp = 0;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      bool exp_negative = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        exp_negative = peek() == '-';
        ++pos_;
      }
      if (at_end() || !is_digit(peek())) return fail("invalid number");
      while (!at_end() && is_digit(peek())) {
        if (explicit_exp < 1'000'000) explicit_exp = explicit_exp * 10 + (peek() - '0');
        ++pos_;
      }
      if (exp_negative) explicit_exp = -explicit_exp;
    }
    const std::string_view text = s_.substr(start, pos_ - start);

    if (integral) {
      std::uint64_t magnitude = 0;
      auto r = std::from_chars(s_.data() + int_start, s_.data() + int_end, magnitude);
      if (r.ec == std::errc{}) {
        if (!negative) return Value::unsigned_integer(magnitude);
        constexpr auto kMinMagnitude =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        if (magnitude == 0) return Value::real(-0.0);
        if (magnitude <= kMinMagnitude) {
          return Value::negative_integer(static_cast<std::int64_t>(0 - magnitude));
        }
      }
    }
    double d = 0.0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Well-formed but beyond double range: the power of ten of the first significant
      // digit tells overflow (infinity) from underflow (zero).
      std::int64_t lead = static_cast<std::int64_t>(int_end - int_start) - 1;
      if (s_[int_start] == '0') {
        // 0.000ddd: count the zeros after the point.
        std::size_t i = int_end + 1;
        lead = -1;
        while (i < pos_ && s_[i] == '0') {
          --lead;
          ++i;
        }
      }
      const bool overflow = lead + explicit_exp > 0;
      d = overflow ? std::numeric_limits<double>::infinity() : 0.0;
      if (negative) d = -d;
    } else if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) {
      return fail("invalid number");
    }
    return Value::real(d);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<Value, ReadError> parse(std::string_view text) {
  return Parser(text).parse_document();
}

// ---- Records ------------------------------------------------------------------------------

std::expected<std::vector<const Value*>, ReadError> record_fields(
    const Value& v, std::span<const std::string_view> names, std::size_t min_array_len,
    std::string_view record) {
  std::vector<const Value*> fields(names.size(), nullptr);
  if (const auto* obj = v.as_object()) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(obj->size());
    for (const auto& [key, value] : *obj) {
      if (!seen.insert(key).second) {
        return std::unexpected(ReadError{fmt::format("{}: duplicate field `{}`", record, key)});
      }
      const auto it = std::find(names.begin(), names.end(), std::string_view(key));
      if (it != names.end()) fields[static_cast<std::size_t>(it - names.begin())] = &value;
    }
    return fields;
  }
  if (const auto* arr = v.as_array()) {
    if (arr->size() < min_array_len || arr->size() > names.size()) {
      if (min_array_len == names.size()) {
        return std::unexpected(ReadError{fmt::format("{}: expected an array of {} elements, got {}",
                                                     record, names.size(), arr->size())});
      }
      return std::unexpected(
          ReadError{fmt::format("{}: expected an array of {} to {} elements, got {}", record,
                                min_array_len, names.size(), arr->size())});
    }
    for (std::size_t i = 0; i < arr->size(); ++i) fields[i] = &(*arr)[i];
    return fields;
  }
  return std::unexpected(ReadError{fmt::format("{}: expected an object or an array", record)});
}

namespace {

std::unexpected<ReadError> missing(std::string_view name) {
  return std::unexpected(ReadError{fmt::format("missing field `{}`", name)});
}

std::unexpected<ReadError> wrong(std::string_view name, std::string_view expected) {
  return std::unexpected(ReadError{fmt::format("field `{}`: expected {}", name, expected)});
}

}  // namespace

std::expected<std::string, ReadError> required_string(const Value* field, std::string_view name) {
  if (field == nullptr) return missing(name);
  if (const auto* s = field->as_string()) return *s;
  return wrong(name, "a string");
}

std::expected<std::optional<std::string>, ReadError> optional_string(const Value* field,
                                                                     std::string_view name) {
  if (field == nullptr || field->is_null()) return std::optional<std::string>();
  if (const auto* s = field->as_string()) return std::optional<std::string>(*s);
  return wrong(name, "a string or null");
}

std::expected<std::uint32_t, ReadError> required_u32(const Value* field, std::string_view name) {
  if (field == nullptr) return missing(name);
  const auto u = field->as_u64();
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) {
    return wrong(name, "an integer from 0 to 4294967295");
  }
  return static_cast<std::uint32_t>(*u);
}

std::expected<std::uint64_t, ReadError> required_u64(const Value* field, std::string_view name) {
  if (field == nullptr) return missing(name);
  if (const auto u = field->as_u64()) return *u;
  return wrong(name, "an integer from 0 to 18446744073709551615");
}

std::expected<std::optional<std::uint64_t>, ReadError> optional_u64(const Value* field,
                                                                    std::string_view name) {
  if (field == nullptr || field->is_null()) return std::optional<std::uint64_t>();
  if (const auto u = field->as_u64()) return std::optional<std::uint64_t>(*u);
  return wrong(name, "an integer from 0 to 18446744073709551615 or null");
}

std::expected<const Value::Array*, ReadError> required_array(const Value* field,
                                                             std::string_view name) {
  if (field == nullptr) return missing(name);
  if (const auto* a = field->as_array()) return a;
  return wrong(name, "an array");
}

}  // namespace qv_schema::json
