#include "json_schema/builder.hpp"

#include <cmath>

namespace nuvex::json_schema {

namespace {

// A whole number is written as an integer, so "minimum": 1 is not "1.0".
Json number_value(double v) {
  if (std::trunc(v) == v && std::fabs(v) < 9.0e15) return Json(static_cast<std::int64_t>(v));
  return Json(v);
}

}  // namespace

ValueSchema&& ValueSchema::describe(std::string text) && {
  description_ = std::move(text);
  return std::move(*this);
}

ValueSchema&& ValueSchema::nullable() && {
  if (!types_.empty() && types_.back() != "null") types_.emplace_back("null");
  return std::move(*this);
}

ValueSchema&& ValueSchema::format(std::string name) && {
  format_ = std::move(name);
  return std::move(*this);
}

ValueSchema&& ValueSchema::enumerate(std::vector<std::string> values) && {
  enum_ = std::move(values);
  return std::move(*this);
}

ValueSchema&& ValueSchema::items(ValueSchema item) && {
  items_ = item.json();
  return std::move(*this);
}

ValueSchema&& ValueSchema::default_value(Json value) && {
  default_ = std::move(value);
  return std::move(*this);
}

ValueSchema&& ValueSchema::minimum(double value) && {
  minimum_ = value;
  return std::move(*this);
}

ValueSchema&& ValueSchema::maximum(double value) && {
  maximum_ = value;
  return std::move(*this);
}

Json ValueSchema::json() const {
  Json out = Json::object();
  if (ref_) out["$ref"] = *ref_;
  if (description_) out["description"] = *description_;
  if (types_.size() == 1) {
    out["type"] = types_.front();
  } else if (!types_.empty()) {
    out["type"] = Json(types_);
  }
  if (format_) out["format"] = *format_;
  if (enum_) out["enum"] = Json(*enum_);
  if (items_) out["items"] = *items_;
  if (default_) out["default"] = *default_;
  if (minimum_) out["minimum"] = number_value(*minimum_);
  if (maximum_) out["maximum"] = number_value(*maximum_);
  return out;
}

ValueSchema string() { return ValueSchema({"string"}); }
ValueSchema integer() { return ValueSchema({"integer"}); }
ValueSchema number() { return ValueSchema({"number"}); }
ValueSchema boolean() { return ValueSchema({"boolean"}); }
ValueSchema object() { return ValueSchema({"object"}); }
ValueSchema array(ValueSchema item) { return ValueSchema({"array"}).items(std::move(item)); }
ValueSchema string_enum(std::vector<std::string> values) { return string().enumerate(std::move(values)); }

ValueSchema ref(std::string_view definition) {
  ValueSchema schema;
  schema.ref_ = "#/$defs/" + std::string(definition);
  return schema;
}

RecordSchema&& RecordSchema::describe(std::string text) && {
  description_ = std::move(text);
  return std::move(*this);
}

RecordSchema&& RecordSchema::field(std::string name, ValueSchema schema) && {
  required_.push_back(name);
  properties_.emplace_back(std::move(name), schema.json());
  return std::move(*this);
}

RecordSchema&& RecordSchema::optional_field(std::string name, ValueSchema schema) && {
  properties_.emplace_back(std::move(name), schema.json());
  return std::move(*this);
}

RecordSchema&& RecordSchema::define(std::string name, ValueSchema schema) && {
  defs_.emplace_back(std::move(name), schema.json());
  return std::move(*this);
}

Json RecordSchema::json() const {
  Json out = Json::object();
  out["$schema"] = kDraft202012;
  out["title"] = title_;
  if (description_) out["description"] = *description_;
  out["type"] = "object";
  Json properties = Json::object();
  for (const auto& [name, schema] : properties_) properties[name] = schema;
  out["properties"] = std::move(properties);
  if (!required_.empty()) out["required"] = Json(required_);
  if (!defs_.empty()) {
    Json defs = Json::object();
    for (const auto& [name, schema] : defs_) defs[name] = schema;
    out["$defs"] = std::move(defs);
  }
  return out;
}

}  // namespace nuvex::json_schema
