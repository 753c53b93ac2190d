#pragma once

// The strict record codec. Records are read from and written to an
// insertion-ordered JSON tree; text goes through `parse` and `to_compact` /
// `to_pretty`. Readers take keys in any order, ignore unknown keys, read null
// of an optional member as absent and name the key or value they refuse.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace nuvex::base {

using Json = nlohmann::ordered_json;

// Parses JSON text. A key repeated within one object is refused with
// "duplicate field `key`"; syntax errors name line and column.
Result<Json> parse_json(std::string_view text);

// Compact text (no white space) and pretty text (two-space indentation).
// Non-finite floats are written as null; floats in shortest round-trip form.
std::string to_compact(const Json& value);
std::string to_pretty(const Json& value);

// How a value is named in "invalid type" errors: `string "x"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe_value(const Json& value);

Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error invalid_type(const Json& got, std::string_view expected);
Error invalid_value(const Json& got, std::string_view expected);
Error unknown_variant(std::string_view value, std::span<const std::string_view> expected);
inline Error unknown_variant(std::string_view value, std::initializer_list<std::string_view> expected) {
  return unknown_variant(value, std::span<const std::string_view>(expected.begin(), expected.size()));
}

// Scalar readers. Integers must be JSON integers in range (1.0 is not an integer).
Result<bool> read_bool(const Json& v);
Result<std::int32_t> read_i32(const Json& v);
Result<std::int64_t> read_i64(const Json& v);
Result<std::uint32_t> read_u32(const Json& v);
Result<std::uint64_t> read_u64(const Json& v);
Result<double> read_f64(const Json& v);
// Moves the string out of `v` when it is a string.
Result<std::string> take_string(Json& v);
Result<std::string> read_string(const Json& v);

// One object being read as a record. Members are taken out of the object
// (moved), so a record is read in one pass without copies.
class RecordReader {
 public:
  // Fails with "invalid type: ..., expected <expecting>" unless `v` is an object.
  static Result<RecordReader> open(Json& v, std::string_view expecting);

  // The member under `key`, or nullptr when absent. JSON null counts as present.
  Json* find(std::string_view key);
  // The member under `key`; "missing field `key`" when absent.
  Result<Json*> required(std::string_view key);
  // The member under `key`, or nullptr when absent or null.
  Json* optional(std::string_view key);

  Result<std::string> required_string(std::string_view key);
  Result<std::optional<std::string>> optional_string(std::string_view key);
  Result<bool> required_bool(std::string_view key);
  // A boolean flag that defaults to false when missing; null is refused.
  Result<bool> flag(std::string_view key);
  Json& object() { return *obj_; }

 private:
  explicit RecordReader(Json* obj) : obj_(obj) {}
  Json* obj_;
};

}  // namespace nuvex::base
