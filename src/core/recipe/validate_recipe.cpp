#include "core/recipe/validate_recipe.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "json_schema/schema.hpp"

namespace nuvex::recipe {

namespace {

constexpr std::string_view kRecipeDir = "recipe_dir";

bool has_text(const std::optional<std::string>& text) { return text && !base::trim_white_space(*text).empty(); }

// The three checks a template passes before it may be rendered, and its
// rendered recipe after.
base::Result<void> validate_template_checks(const Recipe& recipe, const std::set<std::string>& variables) {
  NUVEX_TRY(validate_optional_parameters(recipe.parameters));
  NUVEX_TRY(validate_parameters_in_template(recipe.parameters, variables));
  return validate_recipe_non_parameter_invariants(recipe);
}

}  // namespace

base::Result<Recipe> ValidatedRecipeTemplate::render(const std::map<std::string, std::string>& values) && {
  RenderedRecipe rendered = NUVEX_TRY(std::move(parsed_).render(values));
  Recipe recipe = NUVEX_TRY(Recipe::from_document(rendered.document));
  NUVEX_TRY(validate_template_checks(recipe, rendered.variables));
  return recipe;
}

base::Result<ValidatedRecipeTemplate> validate_recipe_template(std::string_view text, RecipeDir dir) {
  ParsedRecipeTemplate parsed = NUVEX_TRY(parse_recipe_template(text, dir));
  NUVEX_TRY(validate_template_checks(parsed.recipe(), parsed.variables()));
  return ValidatedRecipeTemplate(std::move(parsed));
}

base::Result<Recipe> validate_recipe_template_from_file(const RecipeFile& file) {
  const std::string& dir = file.parent_dir.native();
  if (!base::is_valid_utf8(dir)) return base::fail("Error getting recipe directory");
  ValidatedRecipeTemplate validated =
      NUVEX_TRY(validate_recipe_template(file.content, std::optional<std::string>(dir)));
  return std::move(validated).into_recipe();
}

base::Result<std::pair<Recipe, std::set<std::string>>> parse_and_validate_parameters(std::string_view text,
                                                                                     RecipeDir dir) {
  ParsedRecipeTemplate parsed = NUVEX_TRY(parse_recipe_template(text, dir));
  NUVEX_TRY(validate_optional_parameters(parsed.recipe().parameters));
  NUVEX_TRY(validate_parameters_in_template(parsed.recipe().parameters, parsed.variables()));
  std::set<std::string> variables = parsed.variables();
  return std::pair{std::move(parsed).into_recipe(), std::move(variables)};
}

base::Result<void> validate_optional_parameters(const std::optional<std::vector<RecipeParameter>>& parameters) {
  static const std::vector<RecipeParameter> kNone;
  const auto& declared = parameters ? *parameters : kNone;
  NUVEX_TRY(validate_parameter_limits(declared));
  std::vector<std::string> file_defaults;
  std::vector<std::string> optional_without_default;
  for (const auto& p : declared) {
    if (p.input_type == RecipeParameterInputType::File && p.default_value) file_defaults.push_back(p.key);
    if (p.requirement == RecipeParameterRequirement::Optional && !p.default_value)
      optional_without_default.push_back(p.key);
  }
  if (!file_defaults.empty()) {
    return base::fail(fmt::format(
        "File parameters cannot have default values to avoid importing sensitive user files: {}",
        fmt::join(file_defaults, ", ")));
  }
  if (!optional_without_default.empty()) {
    return base::fail(fmt::format("Optional parameters missing default values in the recipe: {}. Please provide defaults.",
                                  fmt::join(optional_without_default, ", ")));
  }
  return {};
}

base::Result<void> validate_parameter_limits(const std::vector<RecipeParameter>& parameters) {
  if (parameters.size() > kMaxRecipeParameters) {
    return base::fail("Recipe has " + std::to_string(parameters.size()) + " parameters but the maximum is " +
                      std::to_string(kMaxRecipeParameters) + ".");
  }
  std::size_t options = 0;
  for (const auto& p : parameters) {
    if (p.options) options += p.options->size();
  }
  if (options > kMaxSelectOptions) {
    return base::fail("Recipe has " + std::to_string(options) + " total select options but the maximum is " +
                      std::to_string(kMaxSelectOptions) + ".");
  }
  base::Json list = base::Json::array();
  for (const auto& p : parameters) list.push_back(to_json(p));
  const std::string yaml = base::json_to_yaml(list, base::YamlWriteOptions{.literal_blocks_for_indented_text = true});
  if (yaml.size() > kMaxSerializedParametersBytes) {
    return base::fail("Serialized parameters exceed the " + std::to_string(kMaxSerializedParametersBytes / 1024) +
                      " KiB limit.");
  }
  return {};
}

base::Result<void> validate_parameters_in_template(const std::optional<std::vector<RecipeParameter>>& parameters,
                                                   const std::set<std::string>& variables) {
  std::set<std::string> used = variables;
  used.erase(std::string(kRecipeDir));
  std::set<std::string> declared;
  std::vector<std::string> unnecessary;
  if (parameters) {
    for (const auto& p : *parameters) {
      if (!declared.insert(p.key).second) return base::fail("Duplicate parameter definition: " + p.key + ".");
      if (!used.contains(p.key)) unnecessary.push_back(p.key);
    }
  }
  std::vector<std::string> missing;
  for (const auto& name : used) {
    if (!declared.contains(name)) missing.push_back(name);
  }
  if (missing.empty() && unnecessary.empty()) return {};
  std::string message;
  if (!missing.empty())
    message = fmt::format("Missing definitions for parameters in the recipe file: {}.", fmt::join(missing, ", "));
  if (!unnecessary.empty())
    message += fmt::format("\nUnnecessary parameter definitions: {}.", fmt::join(unnecessary, ", "));
  return base::fail(message);
}

base::Result<void> validate_recipe_non_parameter_invariants(const Recipe& recipe) {
  if (!has_text(recipe.instructions) && !has_text(recipe.prompt))
    return base::fail("Recipe must specify at least one of `instructions` or `prompt`.");
  NUVEX_TRY(validate_retry_config(recipe));
  if (recipe.response && recipe.response->json_schema) NUVEX_TRY(validate_json_schema(*recipe.response->json_schema));
  return {};
}

base::Result<void> validate_retry_config(const Recipe& recipe) {
  if (!recipe.retry) return {};
  if (auto valid = recipe.retry->validate(); !valid)
    return base::fail("Invalid retry configuration: " + valid.error().message());
  return {};
}

base::Result<void> validate_json_schema(const base::Json& schema) {
  if (!schema.is_object()) return base::fail("JSON schema must be an object");
  if (schema.empty()) return base::fail("Empty JSON schema is not allowed");
  if (auto compiled = json_schema::compile(schema); !compiled)
    return base::fail("JSON schema validation failed: " + compiled.error().message());
  return {};
}

Recipe strip_unreferenced_parameters(Recipe recipe) {
  if (!recipe.parameters) return recipe;
  if (recipe.parameters->empty()) {
    recipe.parameters.reset();
    return recipe;
  }
  auto yaml = recipe.to_yaml();
  if (!yaml) return recipe;
  auto parsed = parse_recipe_template(*yaml, std::nullopt);
  if (!parsed) return recipe;
  std::set<std::string> used = parsed->variables();
  used.erase(std::string(kRecipeDir));
  // `{{ user.name }}` reads the parameter `user`.
  const auto reads = [&](const std::string& key) {
    return std::ranges::any_of(used, [&](const std::string& name) {
      return name == key || (name.starts_with(key) && name.size() > key.size() && name[key.size()] == '.');
    });
  };
  std::erase_if(*recipe.parameters, [&](const RecipeParameter& p) { return !reads(p.key); });
  if (recipe.parameters->empty()) recipe.parameters.reset();
  return recipe;
}

RecipeFileFormat recipe_file_format(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  return base::equal_ignoring_ascii_case(extension, ".json") ? RecipeFileFormat::Json : RecipeFileFormat::Yaml;
}

}  // namespace nuvex::recipe
