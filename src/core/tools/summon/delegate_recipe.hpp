#pragma once

// The recipe a delegated subagent runs: ad hoc from the instructions, or
// from a recipe, sub-recipe or agent source, with the task's instructions
// and reference context folded in. Also the text `load` shows of a
// sub-recipe.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "core/recipe/recipe.hpp"
#include "core/session/session_manager.hpp"
#include "core/tools/summon/delegate_settings.hpp"
#include "protocol_types/custom_requests/sources.hpp"

namespace nuvex::tools::summon {

using RecipeOutcome = base::Expected<recipe::Recipe, std::string>;
// Finds a source by its exact name.
using SourceResolver = std::function<std::optional<protocol_types::SourceEntry>(std::string_view name)>;

RecipeOutcome build_delegate_recipe(const DelegateParams& params, std::string_view parent_session_id,
                                    const SourceResolver& resolve, const session::SessionManager& sessions);

RecipeOutcome build_adhoc_recipe(const DelegateParams& params);
RecipeOutcome build_recipe_from_agent(const protocol_types::SourceEntry& agent, const DelegateParams& params);

// The preset values with the given parameters laid over them; a JSON string
// gives its text, any other value its compact JSON.
std::map<std::string, std::string> merge_subrecipe_parameters(
    const std::optional<std::map<std::string, std::string>>& preset, const std::optional<base::Json>& parameters);

std::string build_instructions_with_context(std::string_view context,
                                            const std::optional<std::string>& instructions);

// The sub-recipe's instructions, then its parameter summary when it has
// parameters; "Subrecipe '<name>' is not a valid recipe" when the text is
// none.
base::Expected<std::string, std::string> format_subrecipe_content(std::string_view name, std::string_view content);

}  // namespace nuvex::tools::summon
