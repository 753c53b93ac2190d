#pragma once

// Schemas of tool arguments and other records, written in one key order so
// every tool's schema reads the same way and its text is stable:
//   "$schema", "title", "description", "type", "properties", "required", "$defs"
// for a record's root schema, and "description", "type", "format", "enum",
// "items", "default", "minimum", "maximum" for the schema of one value.
//
//   auto schema = json_schema::RecordSchema("ReadParams")
//                     .field("path", json_schema::string().describe("File to read"))
//                     .optional_field("limit", json_schema::integer().nullable())
//                     .json();

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace nuvex::json_schema {

using base::Json;

inline constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// The schema of one value.
class ValueSchema {
 public:
  // The JSON type(s); empty for a reference or an untyped schema.
  explicit ValueSchema(std::vector<std::string> types = {}) : types_(std::move(types)) {}

  ValueSchema&& describe(std::string text) &&;
  // The type list gains "null" (["string", "null"]); an untyped schema is
  // left as it is.
  ValueSchema&& nullable() &&;
  ValueSchema&& format(std::string name) &&;
  ValueSchema&& enumerate(std::vector<std::string> values) &&;
  ValueSchema&& items(ValueSchema item) &&;
  ValueSchema&& default_value(Json value) &&;
  ValueSchema&& minimum(double value) &&;
  ValueSchema&& maximum(double value) &&;

  Json json() const;

 private:
  friend ValueSchema ref(std::string_view);
  std::vector<std::string> types_;
  std::optional<std::string> ref_{};
  std::optional<std::string> description_{};
  std::optional<std::string> format_{};
  std::optional<std::vector<std::string>> enum_{};
  std::optional<Json> items_{};
  std::optional<Json> default_{};
  std::optional<double> minimum_{};
  std::optional<double> maximum_{};
};

ValueSchema string();
ValueSchema integer();
ValueSchema number();
ValueSchema boolean();
ValueSchema object();
ValueSchema array(ValueSchema item);
// {"type": "string", "enum": [...]}.
ValueSchema string_enum(std::vector<std::string> values);
// {"$ref": "#/$defs/<definition>"}.
ValueSchema ref(std::string_view definition);

// The root schema of a record. Properties keep the order they are added in;
// "required" lists the required ones and is left out when there are none;
// "$defs" is left out when empty.
class RecordSchema {
 public:
  explicit RecordSchema(std::string title) : title_(std::move(title)) {}

  RecordSchema&& describe(std::string text) &&;
  RecordSchema&& field(std::string name, ValueSchema schema) &&;
  RecordSchema&& optional_field(std::string name, ValueSchema schema) &&;
  RecordSchema&& define(std::string name, ValueSchema schema) &&;

  Json json() const;

 private:
  std::string title_;
  std::optional<std::string> description_{};
  std::vector<std::pair<std::string, Json>> properties_{};
  std::vector<std::string> required_{};
  std::vector<std::pair<std::string, Json>> defs_{};
};

}  // namespace nuvex::json_schema
