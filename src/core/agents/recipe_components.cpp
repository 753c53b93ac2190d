#include "core/agents/agent.hpp"

#include "core/recipe/recipe.hpp"

namespace nuvex::agents {

namespace {
constexpr std::string_view kFinalOutputSection = "final_output";
}

std::optional<RecipeResponse> recipe_response(const base::Json& recipe) {
  if (!recipe.is_object()) return std::nullopt;
  auto it = recipe.find("response");
  if (it == recipe.end() || it->is_null()) return std::nullopt;
  RecipeResponse response;
  if (it->is_object()) {
    if (auto schema = it->find("json_schema"); schema != it->end() && !schema->is_null())
      response.json_schema = *schema;
  }
  return response;
}

std::optional<RecipeResponse> recipe_record_response(const recipe::Recipe& recipe) {
  if (!recipe.response) return std::nullopt;
  return RecipeResponse{recipe.response->json_schema};
}

base::Result<void> Agent::apply_recipe_components(const std::optional<RecipeResponse>& response,
                                                  bool include_final_output) {
  if (!include_final_output || !response) return {};
  auto tool = NUVEX_TRY(FinalOutputTool::try_new(response->json_schema));
  // Written while the slot installs the tool, so a turn never sees the tool
  // without its section.
  final_output_->install(std::move(tool), [&](const FinalOutputTool& installed) {
    prompt_->extend_system_prompt(std::string(kFinalOutputSection), installed.system_prompt());
  });
  return {};
}

}  // namespace nuvex::agents
