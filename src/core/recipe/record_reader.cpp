#include "core/recipe/record_reader.hpp"

#include <cmath>

#include <fmt/format.h>

namespace nuvex::recipe::detail {

std::optional<std::string> scalar_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return std::string();
    case Json::value_t::boolean: return std::string(v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return std::string(".nan");
      if (std::isinf(d)) return std::string(d > 0 ? ".inf" : "-.inf");
      std::string s = base::to_compact(v);
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    }
    case Json::value_t::string: return v.get<std::string>();
    default: return std::nullopt;
  }
}

std::unexpected<base::Error> RecordReader::fail(base::Error e) {
  if (placed_) return std::unexpected(std::move(e));
  placed_ = true;
  if (mode_ == ReadMode::Strict || path_.empty()) return std::unexpected(std::move(e));
  std::string place;
  for (const auto& step : path_) place += step;
  if (place.starts_with('.')) place.erase(0, 1);
  return std::unexpected(base::Error(fmt::format("{}: {}", place, e.message())));
}

base::Result<void> RecordReader::under(std::string step, const std::function<base::Result<void>(const Json&)>& read,
                                       const Json& v) {
  path_.push_back(std::move(step));
  auto r = read(v);
  if (!r) return fail(std::move(r).error());
  path_.pop_back();
  return {};
}

base::Result<void> RecordReader::record(const Json& v, std::string_view name, const std::vector<Field>& fields) {
  const std::string expected = fmt::format("struct {}", name);
  if (v.is_array() && mode_ == ReadMode::Strict) {
    if (v.size() != fields.size()) {
      return fail(base::Error(fmt::format("invalid length {}, expected struct {} with {} element{}", v.size(), name,
                                          fields.size(), fields.size() == 1 ? "" : "s")));
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      NUVEX_TRY(under("[" + std::to_string(i) + "]", fields[i].read, v[i]));
    return {};
  }
  if (v.is_null() && mode_ == ReadMode::Text) return record(Json::object(), name, fields);
  if (!v.is_object()) return fail(base::invalid_type(v, expected));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return fail(base::duplicate_field(key));
      seen[i] = true;
      NUVEX_TRY(under("." + key, fields[i].read, value));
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
  if (mode_ == ReadMode::Text) {
    if (auto s = scalar_text(v)) return std::move(*s);
  }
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

}  // namespace nuvex::recipe::detail
