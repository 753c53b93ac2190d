#pragma once

// Recipes as session set-up uses them: found by id, rendered with values and
// applied to a session's agent.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/method_context.hpp"
#include "acp/result_ext.hpp"
#include "core/agents/agent.hpp"
#include "core/recipe/manifest.hpp"
#include "core/recipe/recipe.hpp"
#include "core/session/session.hpp"

namespace nuvex::acp {

// Each recipe id with its file.
std::map<std::string, std::filesystem::path, std::less<>> recipe_index_of(
    const std::vector<recipe::RecipeFileManifest>& manifests);

// The file of a recipe id: the index's, else the one a fresh listing
// finds (the index is then replaced by that listing, found or not).
// Invalid params "recipe not found: <id>".
AcpResult<std::filesystem::path> resolve_recipe_path_by_id(const MethodContext& ctx, std::string_view id);

// The recipe built from its template with the values, includes looked up
// in `template_dir`. Nothing (and no error) when required values are
// still missing.
AcpResult<std::optional<recipe::Recipe>> render_recipe(const recipe::Recipe& recipe,
                                                       const std::filesystem::path& template_dir,
                                                       std::map<std::string, std::string> values);

// The recipe's response schema (with the final-output tool), then its
// instructions as the system-prompt extension "recipe", on that agent.
AcpResult<void> apply_recipe(const std::shared_ptr<agents::Agent>& agent, const recipe::Recipe& recipe);

// For a loaded or forked session: its stored recipe, already rendered when
// the session began, applied as stored (never rendered again).
AcpResult<void> apply_session_recipe(const std::shared_ptr<agents::Agent>& agent, const session::Session& session);

}  // namespace nuvex::acp
