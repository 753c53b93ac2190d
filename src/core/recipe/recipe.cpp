#include "core/recipe/recipe.hpp"

#include <charconv>
#include <cstdlib>

namespace nuvex::recipe {

std::string default_version() { return "1.0.0"; }

std::string_view to_string(RecipeParameterInputType type) {
  switch (type) {
    case RecipeParameterInputType::String: return "string";
    case RecipeParameterInputType::Number: return "number";
    case RecipeParameterInputType::Boolean: return "boolean";
    case RecipeParameterInputType::Date: return "date";
    case RecipeParameterInputType::File: return "file";
    case RecipeParameterInputType::Select: return "select";
  }
  return "string";
}

std::string_view to_string(RecipeParameterRequirement requirement) {
  switch (requirement) {
    case RecipeParameterRequirement::Required: return "required";
    case RecipeParameterRequirement::Optional: return "optional";
    case RecipeParameterRequirement::UserPrompt: return "user_prompt";
  }
  return "required";
}

namespace {

// A 32-bit float written as the shortest decimal that reads back to it, so
// 0.1 stays 0.1 rather than the digits of its widened double.
Json float_json(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return Json(static_cast<double>(f));
  return Json(std::strtod(std::string(buf, end).c_str(), nullptr));
}

void put_optional(Json& out, const char* key, const auto& value) {
  if (value) out[key] = base::to_json_value(*value);
}

}  // namespace

Json to_json(const Author& author) {
  Json out = Json::object();
  put_optional(out, "contact", author.contact);
  put_optional(out, "metadata", author.metadata);
  return out;
}

Json to_json(const Settings& settings) {
  Json out = Json::object();
  put_optional(out, "nuvex_provider", settings.nuvex_provider);
  put_optional(out, "nuvex_model", settings.nuvex_model);
  if (settings.temperature) out["temperature"] = float_json(*settings.temperature);
  put_optional(out, "max_turns", settings.max_turns);
  return out;
}

Json to_json(const Response& response) {
  Json out = Json::object();
  if (response.json_schema) out["json_schema"] = *response.json_schema;
  return out;
}

Json to_json(const SubRecipe& sub_recipe) {
  Json out = Json::object();
  out["name"] = sub_recipe.name;
  out["path"] = sub_recipe.path;
  out["values"] = base::to_json_value(sub_recipe.values);
  out["sequential_when_repeated"] = sub_recipe.sequential_when_repeated;
  put_optional(out, "description", sub_recipe.description);
  return out;
}

Json to_json(const RecipeParameter& parameter) {
  Json out = Json::object();
  out["key"] = parameter.key;
  out["input_type"] = to_string(parameter.input_type);
  out["requirement"] = to_string(parameter.requirement);
  out["description"] = parameter.description;
  put_optional(out, "default", parameter.default_value);
  put_optional(out, "options", parameter.options);
  return out;
}

Json to_json(const Recipe& recipe) {
  Json out = Json::object();
  out["version"] = recipe.version;
  out["title"] = recipe.title;
  out["description"] = recipe.description;
  put_optional(out, "instructions", recipe.instructions);
  put_optional(out, "prompt", recipe.prompt);
  if (recipe.extensions) {
    Json list = Json::array();
    for (const auto& e : *recipe.extensions) list.push_back(config::to_json(e));
    out["extensions"] = std::move(list);
  }
  put_optional(out, "settings", recipe.settings);
  put_optional(out, "activities", recipe.activities);
  put_optional(out, "author", recipe.author);
  put_optional(out, "parameters", recipe.parameters);
  put_optional(out, "response", recipe.response);
  put_optional(out, "sub_recipes", recipe.sub_recipes);
  put_optional(out, "retry", recipe.retry);
  return out;
}

}  // namespace nuvex::recipe
