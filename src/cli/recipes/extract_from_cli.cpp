#include "cli/recipes/extract_from_cli.hpp"

#include "base/utf8.hpp"
#include "cli/program/exit.hpp"
#include "cli/recipes/discovery.hpp"
#include "cli/recipes/recipe.hpp"
#include "term/style.hpp"
#include "term/terminal_text.hpp"

namespace nuvex::cli::recipes {

namespace {

std::string sub_recipe_name(const std::string& text) {
  if (text.find_first_of("/\\") == std::string::npos) return text;
  // A backslash separates folders too, whichever system wrote the text.
  const auto last = text.find_last_of("/\\");
  const std::string file = text.substr(last + 1);
  const std::string stem = std::filesystem::path(file).stem().string();
  if (stem.empty() || !base::is_valid_utf8(stem)) return "unknown";
  return stem;
}

}  // namespace

base::Result<std::pair<InputConfig, recipe::Recipe>> extract_recipe_info_from_cli(
    std::string_view name, const ParameterValues& params, const std::vector<std::string>& sub_recipes, bool quiet) {
  auto loaded = load_recipe(name, params);
  if (!loaded) {
    if (requested_exit_status(loaded.error())) return std::unexpected(std::move(loaded).error());
    term::write(term::Stream::Err, term::paint_for(term::Stream::Err, term::Style{}.red().bold(), "Error") + ": " +
                                       term::clean_terminal_text(loaded.error().message()) + "\n");
    return std::unexpected(exit_with(1));
  }
  recipe::Recipe recipe = std::move(*loaded);
  if (!quiet) print_recipe_info(recipe, params);

  if (!sub_recipes.empty()) {
    std::vector<recipe::SubRecipe> combined = recipe.sub_recipes.value_or(std::vector<recipe::SubRecipe>{});
    for (const auto& text : sub_recipes) {
      auto file = load_recipe_file(text);
      if (!file) return base::fail("Could not retrieve sub-recipe '" + text + "': " + file.error().message());
      combined.push_back(recipe::SubRecipe{
          .name = sub_recipe_name(text),
          .path = base::to_valid_utf8(file->file_path.string()),
          .values = std::nullopt,
          .sequential_when_repeated = true,
          .description = std::nullopt,
      });
    }
    recipe.sub_recipes = std::move(combined);
  }

  InputConfig input;
  if (recipe.prompt && !base::trim_white_space(*recipe.prompt).empty()) input.contents = recipe.prompt;
  input.additional_system_prompt = recipe.instructions;
  return std::pair{std::move(input), std::move(recipe)};
}

}  // namespace nuvex::cli::recipes
