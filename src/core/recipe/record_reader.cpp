#include "core/recipe/record_reader.hpp"

#include <fmt/format.h>

namespace nuvex::recipe::detail {

base::Result<void> RecordReader::record(const Json& v, std::string_view name, const std::vector<Field>& fields) {
  if (v.is_array()) {
    if (v.size() != fields.size()) {
      return fail(base::Error(fmt::format("invalid length {}, expected struct {} with {} element{}", v.size(), name,
                                          fields.size(), fields.size() == 1 ? "" : "s")));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) NUVEX_TRY(fields[i].read(v[i]));
    return {};
  }
  if (!v.is_object()) return fail(base::invalid_type(v, fmt::format("struct {}", name)));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return fail(base::duplicate_field(key));
      seen[i] = true;
      NUVEX_TRY(fields[i].read(value));
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail(base::missing_field(fields[i].key));
  }
  return {};
}

base::Result<std::string> RecordReader::text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(base::invalid_type(v, "a string"));
}

base::Result<std::optional<std::string>> RecordReader::optional_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return std::optional<std::string>(NUVEX_TRY(text(v)));
}

base::Result<std::vector<std::string>> RecordReader::texts(const Json& v) {
  return list<std::string>(v, [this](const Json& item) { return text(item); });
}

base::Result<bool> RecordReader::boolean(const Json& v) {
  if (!v.is_boolean()) return fail(base::invalid_type(v, "a boolean"));
  return v.get<bool>();
}

base::Result<float> RecordReader::f32(const Json& v) {
  if (!v.is_number()) return fail(base::invalid_type(v, "f32"));
  return static_cast<float>(v.get<double>());
}

base::Result<std::optional<std::map<std::string, std::string>>> RecordReader::value_map(const Json& v) {
  return deserialize_value_map_as_string(v);
}

base::Result<Json> RecordReader::entry(const Json& v, std::string_view expected) {
  if (!v.is_object()) return fail(base::invalid_type(v, expected));
  return v;
}

}  // namespace nuvex::recipe::detail

namespace nuvex::recipe {

// The retry block's own codec entry, read by the same rules as inside a
// recipe.
base::Result<RetryConfig> from_json(Json& v, base::Tag<RetryConfig>) {
  detail::RecordReader reader;
  detail::RecordReaders<detail::RecordReader> readers{reader};
  return readers.retry(v);
}

}  // namespace nuvex::recipe
