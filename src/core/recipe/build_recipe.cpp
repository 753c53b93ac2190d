#include "core/recipe/build_recipe.hpp"

#include "base/utf8.hpp"
#include "core/recipe/read_recipe_file.hpp"
#include "core/recipe/validate_recipe.hpp"

namespace nuvex::recipe {

namespace {

std::unexpected<RecipeError> invalid(base::Error cause) {
  return std::unexpected(RecipeError::invalid_recipe(std::move(cause)));
}

}  // namespace

RecipeResult<Recipe> build_recipe_from_template(std::string_view text, const std::filesystem::path& recipe_dir,
                                                const ParameterValues& params, const PromptCallback& prompt) {
  const std::string dir = base::to_valid_utf8(recipe_dir.native());
  auto validated = validate_recipe_template(text, std::optional<std::string>(dir));
  if (!validated) return invalid(std::move(validated).error());
  auto applied = apply_values_to_parameters_with_file_handler(
      params, validated->recipe().parameters, dir, prompt,
      [](std::string_view path) { return read_parameter_file_content(path); });
  if (!applied) return invalid(std::move(applied).error());
  if (!applied->missing.empty()) return std::unexpected(RecipeError::missing_parameters(std::move(applied->missing)));
  auto recipe = std::move(*validated).render(applied->values);
  if (!recipe) return invalid(std::move(recipe).error());
  if (recipe->sub_recipes) {
    for (auto& sub : *recipe->sub_recipes) {
      auto resolved = resolve_sub_recipe_path(sub.path, recipe_dir);
      if (!resolved) return std::unexpected(std::move(resolved).error());
      sub.path = std::move(*resolved);
    }
  }
  return std::move(*recipe);
}

base::Result<AppliedValues> apply_values_to_parameters_with_file_handler(
    const ParameterValues& params, const std::optional<std::vector<RecipeParameter>>& parameters,
    std::string_view recipe_dir, const PromptCallback& prompt, const FileHandler& file_handler) {
  AppliedValues out;
  for (const auto& [key, value] : params) out.values.insert_or_assign(key, value);
  // The template may always read its own directory, and only the real one.
  out.values.insert_or_assign("recipe_dir", std::string(recipe_dir));
  if (!parameters) return out;
  for (const auto& parameter : *parameters) {
    std::string value;
    if (auto given = out.values.find(parameter.key); given != out.values.end()) {
      value = given->second;
    } else if (parameter.default_value) {
      value = *parameter.default_value;
    } else if (parameter.requirement == RecipeParameterRequirement::UserPrompt && prompt) {
      value = NUVEX_TRY(prompt(parameter.key, parameter.description));
    } else {
      out.missing.push_back(parameter.key);
      continue;
    }
    if (parameter.input_type == RecipeParameterInputType::File) value = NUVEX_TRY(file_handler(value));
    out.values.insert_or_assign(parameter.key, std::move(value));
  }
  return out;
}

base::Result<AppliedValues> apply_values_to_parameters_without_file_expansion(
    const ParameterValues& params, const std::optional<std::vector<RecipeParameter>>& parameters,
    std::string_view recipe_dir, const PromptCallback& prompt) {
  return apply_values_to_parameters_with_file_handler(
      params, parameters, recipe_dir, prompt,
      [](std::string_view value) -> base::Result<std::string> { return std::string(value); });
}

}  // namespace nuvex::recipe
