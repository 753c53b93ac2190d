#include "core/turn/slash_command_resolvers.hpp"

namespace nuvex::turn {

namespace recipe_slash_command {

std::expected<std::optional<ResolvedRecipeCommand>, std::string> resolve_command(std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace recipe_slash_command

namespace skill_slash_command {

std::expected<std::optional<std::string>, std::string> resolve_command(std::string_view, std::string_view,
                                                                       const std::optional<std::filesystem::path>&) {
  return std::nullopt;
}

std::string format_installed_skills(const std::optional<std::filesystem::path>&) {
  return "No skills installed.\n\n"
         "Skills are loaded from SKILL.md files in:\n"
         "  - ~/.agents/skills/ (global)\n"
         "  - ~/.agents/plugins/*/skills/ (installed plugins)\n"
         "  - .agents/skills/ (in current project)\n";
}

std::vector<InstalledSkill> list_installed_skills(const std::filesystem::path&) { return {}; }

}  // namespace skill_slash_command

}  // namespace nuvex::turn
