#include "cli/recipes/recipe.hpp"

#include "cli/program/exit.hpp"
#include "cli/recipes/discovery.hpp"
#include "core/recipe/validate_recipe.hpp"
#include "term/terminal.hpp"
#include "term/text_input.hpp"

namespace nuvex::cli::recipes {

recipe::PromptCallback create_user_prompt_callback() {
  // With no terminal to ask on, a `user_prompt` parameter without a value
  // is missing like a required one, so the run names the `--params` to give.
  if (!term::is_terminal(term::WidgetIo{}.input_fd)) return {};
  return [](std::string_view key, std::string_view description) -> base::Result<std::string> {
    return term::prompt_for_value(key, description);
  };
}

base::Result<recipe::Recipe> load_recipe(std::string_view name, const ParameterValues& params) {
  const recipe::RecipeFile file = NUVEX_TRY(load_recipe_file(name));
  auto built = recipe::build_recipe_from_template(file.content, file.parent_dir, params, create_user_prompt_callback());
  if (built) return std::move(*built);
  const recipe::RecipeError& error = built.error();
  if (error.kind() == recipe::RecipeError::Kind::MissingParameters)
    return base::fail("Please provide the following parameters in the command line: " +
                      missing_parameters_command_line(error.missing()));
  return base::fail(error.message());
}

base::Result<void> explain_recipe(std::string_view name, const ParameterValues& params) {
  const recipe::RecipeFile file = NUVEX_TRY(load_recipe_file(name));
  const std::string dir = file.parent_dir.string();
  auto parsed = NUVEX_TRY(recipe::parse_and_validate_parameters(file.content, dir));
  const recipe::Recipe& recipe = parsed.first;
  auto applied =
      NUVEX_TRY(recipe::apply_values_to_parameters_with_file_handler(params, recipe.parameters, dir, {}, {}));
  print_recipe_explanation(recipe);
  print_required_parameters_for_template(applied.values, applied.missing);
  return {};
}

base::Result<void> render_recipe_as_yaml(std::string_view name, const ParameterValues& params) {
  const recipe::Recipe recipe = NUVEX_TRY(load_recipe(name, params));
  auto yaml = recipe.to_yaml();
  if (!yaml) {
    term::write(term::Stream::Err, "Failed to serialize recipe to YAML\n");
    return std::unexpected(exit_with(1));
  }
  term::write(term::Stream::Out, *yaml + "\n");
  return {};
}

}  // namespace nuvex::cli::recipes
