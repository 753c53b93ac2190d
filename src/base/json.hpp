#pragma once

// The strict record codec. Records are read from and written to an
// insertion-ordered JSON tree; text goes through `parse` and `to_compact` /
// `to_pretty`. Readers take keys in any order, ignore unknown keys, read null
// of an optional member as absent and name the key or value they refuse.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace nuvex::base {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses JSON text. A key repeated within one object is refused with
// "duplicate field `key`"; nesting deeper than kMaxJsonDepth is refused;
// syntax errors name line and column.
Result<Json> parse_json(std::string_view text);

// Carried in the chain of a `parse_json` error when the text stopped inside
// a value, so that more text could still complete it (the empty text too):
// a reader of values cut across lines waits for the rest instead of
// discarding the start.
struct JsonInputEnded {};
bool is_json_input_ended(const Error& error);

// The error `parse_json` gives for a syntax error the JSON library reported
// at `position` of a text of `input_size` bytes, for readers that take the
// library's events themselves.
Error json_syntax_error(std::size_t position, std::size_t input_size, const std::exception& e);

// Compact text (no white space) and pretty text (two-space indentation).
// Non-finite floats are written as null; floats in shortest round-trip form.
std::string to_compact(const Json& value);
std::string to_pretty(const Json& value);
// Compact text that refuses a string that is not valid UTF-8 instead of
// writing U+FFFD, so two different byte strings never come out the same.
Result<std::string> to_compact_strict(const Json& value);

// The message of an exception thrown by the JSON library, without its
// "[json.exception.<id>] " prefix.
std::string json_library_error_text(const std::exception& e);

// How a value is named in "invalid type" errors: `string "x"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe_value(const Json& value);

Error missing_field(std::string_view key);
// "JSON nested deeper than 512 levels", for every reader that bounds nesting.
Error nested_too_deep();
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

// Removes `key` from an object by moving its last member into the freed
// place (the order changes; no other member moves). Returns the removed value.
std::optional<Json> swap_remove(Json& object, std::string_view key);

// The offset just past the JSON object or list that opens at `start` (a
// "{" or a "["), counting its brackets outside strings; npos when the text
// ends first. Nothing inside is checked, so it finds a value in prose a
// model wrote.
std::size_t json_value_end(std::string_view text, std::size_t start);

// Reading one object as a record: a reader walks the object's members once,
// noting where each known key sits (nullptr when absent), then takes the
// members out (moved), so a record is read without copying its texts.
Json* find_member(Json& object, std::string_view key);
// `v` unless it is absent or JSON null: null of an optional member is absent.
inline Json* present(Json* v) { return v && !v->is_null() ? v : nullptr; }

Result<std::string> take_required_string(Json* v, std::string_view key);
Result<std::optional<std::string>> take_optional_string(Json* v);
Result<Json> take_required_value(Json* v, std::string_view key);
std::optional<Json> take_optional_value(Json* v);
Result<Json> take_required_object(Json* v, std::string_view key);
Result<std::optional<Json>> take_optional_object(Json* v);
Result<bool> read_required_bool(Json* v, std::string_view key);
// A boolean that defaults to false when missing; null is refused.
Result<bool> read_flag(Json* v);

}  // namespace nuvex::base
