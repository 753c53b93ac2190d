#include "cli/commands/recipe/recipe_command.hpp"

#include "base/json.hpp"
#include "base/overloaded.hpp"
#include "cli/recipes/discovery.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "core/recipe/validate_recipe.hpp"
#include "core/recipe_deeplink/recipe_deeplink.hpp"
#include "net/form_query.hpp"
#include "platform/open_with_handler.hpp"
#include "term/style.hpp"

namespace nuvex::cli::recipe_command {

namespace {

using term::Stream;

std::string check_mark() { return term::paint_for(Stream::Out, term::Style{}.green().bold(), "\u2713"); }
std::string cross_mark() { return term::paint_for(Stream::Out, term::Style{}.red().bold(), "\u2717"); }

void print(std::string_view text) { term::write(Stream::Out, text); }

// Recipe files come from any folder or repository: their names, titles and
// descriptions are shown on their line without control characters.
std::string shown(std::string_view text) { return output::sanitize_terminal_line(text); }

}  // namespace

base::Result<ParameterMap> parse_params(const std::vector<std::string>& params) {
  ParameterMap out;
  for (const auto& text : params) {
    const auto eq = text.find('=');
    if (eq == std::string::npos)
      return base::fail("Invalid parameter format: '" + text + "'. Expected format: key=value");
    out[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return out;
}

std::string deeplink_text(std::string_view encoded_recipe, const ParameterMap& params) {
  std::string link = "velmora://recipe?config=" + std::string(encoded_recipe);
  for (const auto& [key, value] : params) link += "&" + net::percent_encode(key) + "=" + net::percent_encode(value);
  return link;
}

base::Result<std::pair<std::string, recipe::Recipe>> generate_deeplink(std::string_view recipe_name,
                                                                       const ParameterMap& params) {
  const recipe::RecipeFile file = NUVEX_TRY(recipes::load_recipe_file(recipe_name));
  recipe::Recipe recipe = NUVEX_TRY(recipe::validate_recipe_template_from_file(file));
  auto encoded = recipe_deeplink::encode(recipe);
  if (!encoded) return base::fail("Failed to encode recipe: " + encoded.error().message());
  return std::pair{deeplink_text(*encoded, params), std::move(recipe)};
}

base::Result<void> handle_validate(std::string_view recipe_name) {
  const recipe::RecipeFile file = NUVEX_TRY(recipes::load_recipe_file(recipe_name));
  auto validated = recipe::validate_recipe_template_from_file(file);
  if (!validated) return base::fail(cross_mark() + " recipe file is invalid: " + validated.error().message());
  print(check_mark() + " recipe file is valid\n");
  return {};
}

base::Result<std::string> handle_deeplink(std::string_view recipe_name, const std::vector<std::string>& params) {
  const ParameterMap map = NUVEX_TRY(parse_params(params));
  auto generated = generate_deeplink(recipe_name, map);
  if (!generated) {
    print(cross_mark() + " Failed to encode recipe: " + generated.error().message() + "\n");
    return std::unexpected(std::move(generated).error());
  }
  auto& [link, recipe] = *generated;
  print(check_mark() + " Generated deeplink for: " + shown(recipe.title) + "\n");
  print(link + "\n");
  return link;
}

base::Result<void> handle_open(std::string_view recipe_name, const std::vector<std::string>& params) {
  const ParameterMap map = NUVEX_TRY(parse_params(params));
  auto generated = generate_deeplink(recipe_name, map);
  if (!generated) {
    print(cross_mark() + " Failed to encode recipe: " + generated.error().message() + "\n");
    return std::unexpected(std::move(generated).error());
  }
  auto& [link, recipe] = *generated;
  auto opened = platform::open_with_handler(link);
  if (opened) {
    print(check_mark() + " Opened recipe '" + shown(recipe.title) + "' in Nuvex Vodever\n");
    return {};
  }
  const std::string reason = opened.error().message();
  print(cross_mark() + " Failed to open recipe in Nuvex Vodever: " + reason + "\n");
  print("Generated deeplink: " + link + "\n");
  print("You can manually copy and open the URL above, or ensure Nuvex Vodever is installed.\n");
  return base::fail("Failed to open recipe: " + reason);
}

base::Result<void> handle_list(std::string_view format, bool verbose) {
  const auto recipes = recipes::list_available_recipes();
  if (format == "json") {
    base::Json array = base::Json::array();
    for (const auto& info : recipes) array.push_back(recipes::to_json(info));
    print(base::to_compact(array) + "\n");
    return {};
  }
  if (recipes.empty()) {
    print("No recipes found\n");
    return {};
  }
  print("Available recipes:\n");
  for (const auto& info : recipes) {
    const std::string source = (info.source == recipes::RecipeSource::Local ? "local: " : "github: ") + info.path;
    const std::string description =
        info.description && !info.description->empty() ? shown(*info.description) : std::string("(none)");
    const std::string entry = shown(info.name) + " - " + description + " - " + shown(source);
    if (!verbose) {
      print(entry + "\n");
      continue;
    }
    print("  " + entry + "\n");
    if (info.title) print("    Title: " + shown(*info.title) + "\n");
    print("    Path: " + shown(info.path) + "\n");
  }
  return {};
}

base::Result<void> handle_recipe_subcommand(const RecipeCommand& command) {
  return std::visit(base::Overloaded{
                        [](const RecipeCommand::Validate& c) { return handle_validate(c.recipe_name); },
                        [](const RecipeCommand::Deeplink& c) -> base::Result<void> {
                          NUVEX_TRY(handle_deeplink(c.recipe_name, c.params));
                          return {};
                        },
                        [](const RecipeCommand::Open& c) { return handle_open(c.recipe_name, c.params); },
                        [](const RecipeCommand::List& c) { return handle_list(c.format, c.verbose); },
                    },
                    command.value);
}

}  // namespace nuvex::cli::recipe_command
