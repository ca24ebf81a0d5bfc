// JSON text for the session files and the upload API: our own writers (exact number and string
// forms, which a general library does not give for every value) and a strict reader for replies
// and stored records that come from outside the process.
//
// Every function here is pure and safe to call from any thread. Writers never fail: text that is
// not valid UTF-8 is written with U+FFFD in place of the bad bytes. The reader returns a
// `ReadError` for anything that is not exactly one well-formed JSON value, and bounds the
// nesting depth (`kMaxDepth`) so hostile input cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv_schema::json {

// ---- Writing ------------------------------------------------------------------------------

// Appends a double: `null` when not finite; otherwise the shortest text that reads back as the
// same double, in plain notation with ".0" on whole numbers when the decimal exponent of its
// first significant digit lies in -5..15 ("1440.0", "0.00001", "-0.0"), else scientific
// ("1e+16", "2.5e-7", "5e-324").
void append_double(std::string& out, double v);

// Appends an unsigned integer in plain decimal digits.
void append_uint(std::string& out, std::uint64_t v);

// Appends a double-quoted JSON string: `"` and `\` escaped, \b \t \n \f \r for those controls,
// other controls below 0x20 as \u00xx (lower-case hex), everything else as its UTF-8 bytes.
// Invalid UTF-8 is written with U+FFFD in place of each maximal invalid subsequence.
void append_string(std::string& out, std::string_view s);

// Compact text (no white space) of a generic value. With `nlohmann::json` objects come out in
// byte-wise key order at every level (its objects are ordered maps); with `ordered_json` in
// insertion order. Doubles go through `append_double`, texts through `append_string`. Meant for
// values built in the process (recursion follows the value's depth).
std::string write_compact(const nlohmann::json& v);
std::string write_compact(const nlohmann::ordered_json& v);
void append_compact(std::string& out, const nlohmann::json& v);
void append_compact(std::string& out, const nlohmann::ordered_json& v);

// Indented text: "{" and a line feed, one member per line indented two spaces per level as
// `"key": value`, "," at the end of all but the last, closing bracket on its own line at the
// opening line's indentation; empty objects and arrays as "{}" and "[]". No line feed after
// the final bracket.
std::string write_pretty(const nlohmann::ordered_json& v);

// ---- Reading ------------------------------------------------------------------------------

struct ReadError {
  std::string message;
  // The message as shown to a developer; callers wrap it in their own error texts.
  std::string to_string() const { return message; }
};

// A parsed JSON value that keeps what the record readers must judge: object members in their
// order with repeats kept (a record rejects a repeated key, an ignored value may hold any JSON),
// and whether a number was written as an integer.
class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  // A number written without fraction or exponent that fits the type.
  static Value unsigned_integer(std::uint64_t u);
  static Value negative_integer(std::int64_t i);
  // Any other number (fraction, exponent, or an integer outside 64 bits).
  static Value real(double d);
  static Value string(std::string s);
  static Value array(Array a);
  static Value object(Object o);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }

  // Each accessor gives nullopt / nullptr when the value is of another kind.
  std::optional<bool> as_bool() const;
  // Only a number written as a non-negative integer that fits in 64 bits ("-0" is negative).
  std::optional<std::uint64_t> as_u64() const;
  // Only a number written as an integer that fits in a signed 64-bit value.
  std::optional<std::int64_t> as_i64() const;
  // Any number, as a double.
  std::optional<double> as_double() const;
  const std::string* as_string() const;
  const Array* as_array() const;
  const Object* as_object() const;

 private:
  struct Real {
    double d;
  };
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, Real, std::string, Array, Object>
      data_;
};

// Deepest nesting of arrays and objects `parse` accepts; deeper input fails cleanly.
inline constexpr std::size_t kMaxDepth = 128;

// Parses exactly one JSON value with only JSON white space (space, tab, line feed, carriage
// return) around it. Fails on anything else: trailing data, invalid UTF-8, lone surrogates,
// control characters in strings, numbers outside the JSON grammar, nesting beyond kMaxDepth.
[[nodiscard]] std::expected<Value, ReadError> parse(std::string_view text);

// Locates the fields of one record in `v`, which may be an object (keys in any order, unknown
// keys ignored with whatever value they hold, a key given twice fails) or an array of the
// field values in declaration order with `min_array_len`..names.size() elements. On success
// element i is the value of field names[i], or nullptr when the object lacks it (the array
// form always gives the first `min_array_len`; missing trailing ones are nullptr). Any other
// value fails. `record` names the record in the error text.
[[nodiscard]] std::expected<std::vector<const Value*>, ReadError> record_fields(
    const Value& v, std::span<const std::string_view> names, std::size_t min_array_len,
    std::string_view record);

// Field readers for `record_fields` results: `field` is the value or nullptr when missing,
// `name` the key for the error text. Required readers fail when missing; optional ones read
// missing or null as nullopt.
[[nodiscard]] std::expected<std::string, ReadError> required_string(const Value* field,
                                                                    std::string_view name);
[[nodiscard]] std::expected<std::optional<std::string>, ReadError> optional_string(
    const Value* field, std::string_view name);
[[nodiscard]] std::expected<std::uint32_t, ReadError> required_u32(const Value* field,
                                                                   std::string_view name);
[[nodiscard]] std::expected<std::uint64_t, ReadError> required_u64(const Value* field,
                                                                   std::string_view name);
[[nodiscard]] std::expected<std::optional<std::uint64_t>, ReadError> optional_u64(
    const Value* field, std::string_view name);
// An array (null is not accepted).
[[nodiscard]] std::expected<const Value::Array*, ReadError> required_array(const Value* field,
                                                                           std::string_view name);

}  // namespace qv_schema::json
