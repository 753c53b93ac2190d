#pragma once

// The recipe library as a client reaches it over the product's own methods:
// the conversions between the recipe record and its wire form, the checks a
// recipe passes before it is stored or used, the connection's index from
// recipe id to file, and the error of a cancelled parameter request.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "acp/result_ext.hpp"
#include "base/error.hpp"
#include "core/recipe/recipe.hpp"
#include "jsonrpc/peer.hpp"
#include "protocol_types/custom_requests/recipe.hpp"

namespace nuvex::acp {

// Recipe id to recipe file, filled by a listing, a save or a lookup that
// missed. Only a cache: the files on disk decide, and a missing id always
// rescans before it is given up. The lock is held for one map operation.
struct RecipePathIndex {
  std::mutex mu;
  std::map<std::string, std::filesystem::path, std::less<>> paths;
};

// Why a recipe with Unicode tag characters is refused.
inline constexpr std::string_view kHiddenRecipeCharacters =
    "This recipe contains hidden characters that could be malicious. Please remove them before trying to save.";

// Invalid params "recipe: <error>" when the conversion fails.
AcpResult<protocol_types::RecipeDto> recipe_to_dto(recipe::Recipe recipe);
AcpResult<recipe::Recipe> recipe_from_dto(protocol_types::RecipeDto dto);

// The recipe written as YAML, parsed and checked as a template (includes
// looked up in `dir`) and turned into a recipe again; nothing is kept.
// Invalid params "recipe: <error>" at the first step that fails.
// -32602 with data "recipe: " + `text`.
jsonrpc::ErrorObject recipe_error(std::string_view text);
// A path as UTF-8 text for the wire (bytes that are not become U+FFFD).
std::string path_text(const std::filesystem::path& path);

AcpResult<void> validate_recipe(const recipe::Recipe& recipe, const std::filesystem::path& dir);
AcpResult<void> validate_recipe_without_dir(const recipe::Recipe& recipe);

// -32602 with data {"reason": "recipe_params_cancelled"}: the user turned
// down the request for a new session's recipe values.
jsonrpc::ErrorObject recipe_params_cancelled_error();

namespace conversions {
// One entry of recipes/list; the path is shown as text, lossily.
base::Result<protocol_types::RecipeListEntryDto> recipe_manifest_to_list_entry_dto(
    std::string id, recipe::Recipe recipe, const std::filesystem::path& file_path, std::string last_modified,
    std::optional<std::string> schedule_cron, std::optional<std::string> slash_command);
}  // namespace conversions

}  // namespace nuvex::acp
