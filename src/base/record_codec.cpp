#include "base/record_codec.hpp"

#include <fmt/format.h>

namespace nuvex::base::codec {

Error too_few_elements(std::size_t got, std::string_view record, std::size_t fields) {
  return Error(fmt::format("invalid length {}, expected struct {} with {} element{}", got, record, fields,
                           fields == 1 ? "" : "s"));
}

Error too_many_elements(std::size_t got) {
  return Error(fmt::format("invalid length {}, expected fewer elements in array", got));
}

Error not_a_struct(const Json& got, std::string_view record) {
  return invalid_type(got, fmt::format("struct {}", record));
}

Error not_a_tagged_enum(const Json& got, std::string_view name) {
  return invalid_type(got, fmt::format("internally tagged enum {}", name));
}

Result<Json> object(Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  return std::move(v);
}

Result<Json> array(Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  return std::move(v);
}

namespace detail {

Result<std::string_view> choice_name(const Json& v) {
  if (v.is_string()) return std::string_view(v.get_ref<const std::string&>());
  if (!v.is_object()) return std::unexpected(invalid_type(v, "string or map"));
  if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
  const auto& [name, value] = *v.get_ref<const Json::object_t&>().begin();
  if (!value.is_null()) return std::unexpected(invalid_type(value, "unit"));
  return std::string_view(name);
}

Result<std::string_view> union_tag(const Json& v, std::string_view tag_key, std::string_view name) {
  if (!v.is_object()) return std::unexpected(not_a_tagged_enum(v, name));
  for (const auto& [k, m] : v.get_ref<const Json::object_t&>()) {
    if (k != tag_key) continue;
    if (!m.is_string()) return std::unexpected(invalid_type(m, "variant identifier"));
    return std::string_view(m.get_ref<const std::string&>());
  }
  return std::unexpected(missing_field(tag_key));
}

}  // namespace detail

}  // namespace nuvex::base::codec
