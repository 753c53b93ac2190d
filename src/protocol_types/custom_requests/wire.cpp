#include "protocol_types/custom_requests/wire.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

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
