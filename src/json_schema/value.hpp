#pragma once

// What validation needs to know about instance values: their JSON Schema
// types, numbers compared exactly, equality in the JSON sense (1 equals 1.0,
// object key order does not matter), and short renderings for messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace nuvex::json_schema::detail {

// The TypeBit set of a value; a float with no fractional part is also an integer.
std::uint8_t type_bits(const base::Json& v);

// Integers and floats as one number; long double holds every int64 and uint64 exactly.
std::optional<long double> number_of(const base::Json& v);

bool json_equal(const base::Json& a, const base::Json& b);

// Compact JSON, cut to a readable length.
std::string render(const base::Json& v);
// A JSON string literal of `s`.
std::string quote(std::string_view s);

}  // namespace nuvex::json_schema::detail
