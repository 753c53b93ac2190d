#include "core/recipe/value_map.hpp"

namespace nuvex::recipe {

base::Result<std::optional<std::map<std::string, std::string>>> deserialize_value_map_as_string(
    const base::Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return std::unexpected(base::invalid_type(value, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, v] : value.items()) {
    out.insert_or_assign(key, v.is_string() ? v.get<std::string>() : base::to_compact(v));
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

}  // namespace nuvex::recipe
