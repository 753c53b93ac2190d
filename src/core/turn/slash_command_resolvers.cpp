#include "core/turn/slash_command_resolvers.hpp"

#include "core/recipe/recipe.hpp"
#include "core/slash_commands/recipe_slash_command.hpp"
#include "core/slash_commands/skill_slash_command.hpp"

namespace nuvex::turn {

namespace recipe_slash_command {

base::Expected<std::optional<ResolvedRecipeCommand>, std::string> resolve_command(std::string_view command,
                                                                                 std::string_view args) {
  auto resolved = slash_commands::recipe_slash_command::resolve_command(command, args);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  if (!*resolved) return std::nullopt;
  return ResolvedRecipeCommand{recipe::to_json((*resolved)->recipe), std::move((*resolved)->prompt)};
}

}  // namespace recipe_slash_command

namespace skill_slash_command {

base::Expected<std::optional<std::string>, std::string> resolve_command(
    std::string_view command, std::string_view args, const std::optional<std::filesystem::path>& working_dir) {
  return slash_commands::skill_slash_command::resolve_command(command, args, working_dir);
}

std::string format_installed_skills(const std::optional<std::filesystem::path>& working_dir) {
  return slash_commands::skill_slash_command::format_installed_skills(working_dir);
}

}  // namespace skill_slash_command

}  // namespace nuvex::turn
