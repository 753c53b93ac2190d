#include "protocol_types/custom_requests/wire.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace nuvex::base {

Result<std::uint8_t> from_json(Json& v, Tag<std::uint8_t>) {
  if (!v.is_number_integer()) return std::unexpected(invalid_type(v, "u8"));
  const bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() <= 255
                                               : v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255;
  if (!in_range) return std::unexpected(invalid_value(v, "u8"));
  return static_cast<std::uint8_t>(v.get<std::uint64_t>());
}

}  // namespace nuvex::base

namespace nuvex::protocol_types {

base::Json f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

void put_f32(base::Json& object, std::string_view key, float value) {
  if (base::Json* member = base::find_member(object, key)) *member = f32_json(value);
}

void put_f32(base::Json& object, std::string_view key, const std::optional<float>& value) {
  if (value) put_f32(object, key, *value);
}

}  // namespace nuvex::protocol_types
