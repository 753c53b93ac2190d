#pragma once

// The codec entry points every wire record of these modules declares, found
// by argument-dependent lookup from base/record.hpp's templates.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/record.hpp"

#define NUVEX_WIRE_RECORD(T)    \
  base::Json to_json(const T&); \
  base::Result<T> from_json(base::Json&, base::Tag<T>)

// Definitions over a table of base/record_codec.hpp, for the .cpp files.
#define NUVEX_WIRE_TABLE(T, table)                                        \
  base::Json to_json(const T& r) { return base::codec::write(table, r); } \
  base::Result<T> from_json(base::Json& v, base::Tag<T>) { return base::codec::read(table, v); }
#define NUVEX_WIRE_CHOICES(T, table)                                             \
  base::Json to_json(const T& r) { return base::codec::write_choice(table, r); } \
  base::Result<T> from_json(base::Json& v, base::Tag<T>) { return base::codec::read_choice(table, v); }
#define NUVEX_WIRE_UNION(T, table)                                                   \
  base::Json to_json(const T& r) { return base::codec::write_union(table, r.kind); } \
  base::Result<T> from_json(base::Json& v, base::Tag<T>) { return base::codec::read_union(table, v); }

namespace nuvex::base {

// Unsigned 8-bit values (ranks), read like the wider integers.
Result<std::uint8_t> from_json(Json& v, Tag<std::uint8_t>);

}  // namespace nuvex::base

namespace nuvex::protocol_types {

// A 32-bit float in its own shortest form (0.8, not 0.800000011920929).
base::Json f32_json(float value);

// Rewrites the member `key` of `object`, when present, in that form.
void put_f32(base::Json& object, std::string_view key, float value);
void put_f32(base::Json& object, std::string_view key, const std::optional<float>& value);

}  // namespace nuvex::protocol_types
