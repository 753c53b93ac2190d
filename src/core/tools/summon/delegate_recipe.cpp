#include "core/tools/summon/delegate_recipe.hpp"

#include "core/recipe/recipe_read.hpp"
#include "core/recipe/build_recipe.hpp"
#include "core/recipe/local_recipes.hpp"
#include "core/recipe/recipe_builder.hpp"

namespace nuvex::tools::summon {
namespace {

using protocol_types::SourceEntry;
using protocol_types::SourceType;

std::string value_text(const base::Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

recipe::ParameterValues as_pairs(const std::map<std::string, std::string>& values) {
  return {values.begin(), values.end()};
}

// A recipe or sub-recipe source rendered with its parameter values.
RecipeOutcome build_from_recipe_source(const SourceEntry& source, const DelegateParams& params,
                                       std::string_view parent_session_id, const session::SessionManager& sessions) {
  const std::string& name = source.name;
  auto parent = sessions.get_session(parent_session_id, false, {});
  if (!parent) return std::unexpected("Failed to get session: " + parent.error().full_message());

  std::optional<recipe::SubRecipe> sub;
  if (parent->recipe)
    if (auto stored = base::read_json_value<recipe::Recipe>(*parent->recipe); stored && stored->sub_recipes)
      for (const auto& entry : *stored->sub_recipes)
        if (entry.name == name) {
          sub = entry;
          break;
        }

  if (sub) {
    auto file = recipe::load_local_recipe_file(sub->path);
    if (!file) return std::unexpected("Failed to load subrecipe '" + name + "': " + file.error().full_message());
    auto values = merge_subrecipe_parameters(sub->values, params.parameters);
    auto built = recipe::build_recipe_from_template(file->content, file->parent_dir, as_pairs(values));
    if (!built) return std::unexpected("Failed to build subrecipe: " + built.error().message());
    return std::move(*built);
  }
  auto file = recipe::load_local_recipe_file(source.path);
  if (!file) return std::unexpected("Failed to load recipe '" + name + "': " + file.error().full_message());
  auto values = merge_subrecipe_parameters(std::nullopt, params.parameters);
  auto built = recipe::build_recipe_from_template(file->content, file->parent_dir, as_pairs(values));
  if (!built) return std::unexpected("Failed to build recipe: " + built.error().message());
  return std::move(*built);
}

}  // namespace

RecipeOutcome build_delegate_recipe(const DelegateParams& params, std::string_view parent_session_id,
                                    const SourceResolver& resolve, const session::SessionManager& sessions) {
  recipe::Recipe out;
  if (!params.source) {
    out = NUVEX_TRY(build_adhoc_recipe(params));
  } else {
    auto source = resolve(*params.source);
    if (!source) return std::unexpected("Source '" + *params.source + "' not found");
    switch (source->type) {
      case SourceType::Agent: out = NUVEX_TRY(build_recipe_from_agent(*source, params)); break;
      case SourceType::Recipe:
      case SourceType::Subrecipe:
        out = NUVEX_TRY(build_from_recipe_source(*source, params, parent_session_id, sessions));
        break;
      default:
        return std::unexpected("Source '" + source->name + "' has kind '" + std::string(protocol_types::display_name(source->type)) +
                               "' which cannot be delegated from summon");
    }
    if (params.instructions)
      out.prompt = out.prompt ? *out.prompt + "\n\n" + *params.instructions : *params.instructions;
  }
  if (params.context) out.instructions = build_instructions_with_context(*params.context, out.instructions);
  return out;
}

RecipeOutcome build_adhoc_recipe(const DelegateParams& params) {
  if (!params.instructions) return std::unexpected(std::string("Instructions required for ad-hoc task"));
  auto built = recipe::RecipeBuilder()
                   .version("1.0.0")
                   .title("Delegated Task")
                   .description("Ad-hoc delegated task")
                   .prompt(*params.instructions)
                   .build();
  if (!built) return std::unexpected("Failed to build recipe: " + built.error().message());
  return std::move(*built);
}

RecipeOutcome build_recipe_from_agent(const SourceEntry& agent, const DelegateParams& params) {
  if (agent.path.empty()) return std::unexpected(std::string("Agent source has no path"));
  auto builder = recipe::RecipeBuilder()
                     .version("1.0.0")
                     .title("Agent: " + agent.name)
                     .description(agent.description)
                     .instructions(agent.content);
  if (const auto it = agent.properties.find("model"); it != agent.properties.end() && it->second.is_string()) {
    recipe::Settings settings;
    settings.nuvex_model = it->second.get<std::string>();
    settings.nuvex_provider = params.provider;
    settings.temperature = params.temperature;
    static_cast<void>(std::move(builder).settings(std::move(settings)));
  }
  if (!params.instructions)
    static_cast<void>(std::move(builder).prompt("Proceed with your expertise to produce a useful result."));
  auto built = std::move(builder).build();
  if (!built) return std::unexpected("Failed to build recipe from agent: " + built.error().message());
  return std::move(*built);
}

std::map<std::string, std::string> merge_subrecipe_parameters(
    const std::optional<std::map<std::string, std::string>>& preset, const std::optional<base::Json>& parameters) {
  std::map<std::string, std::string> out = preset.value_or(std::map<std::string, std::string>{});
  if (parameters && parameters->is_object())
    for (const auto& [key, value] : parameters->items()) out[key] = value_text(value);
  return out;
}

std::string build_instructions_with_context(std::string_view context,
                                            const std::optional<std::string>& instructions) {
  std::string out = "# Reference Context\n\n" + std::string(context);
  if (instructions) out += "\n\n# Task Instructions\n\n" + *instructions;
  return out;
}

base::Expected<std::string, std::string> format_subrecipe_content(std::string_view name, std::string_view content) {
  auto parsed = recipe::Recipe::from_content(content);
  if (!parsed) return std::unexpected("Subrecipe '" + std::string(name) + "' is not a valid recipe");
  std::string out = parsed->instructions.value_or("");
  if (parsed->parameters && !parsed->parameters->empty()) out += "\n\n" + format_parameters(*parsed->parameters);
  return out;
}

}  // namespace nuvex::tools::summon
