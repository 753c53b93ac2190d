#include "core/slash_commands/skill_slash_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/ascii.hpp"
#include "core/skills/installed_skills.hpp"

namespace nuvex::slash_commands::skill_slash_command {
std::filesystem::path project_dir(const std::optional<std::filesystem::path>& working_dir) {
  if (working_dir) return *working_dir;
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : here;
}

base::Expected<std::optional<std::string>, std::string> resolve_command(
    std::string_view name, std::string_view args, const std::optional<std::filesystem::path>& working_dir) {
  const auto installed = skills::list_installed_skills(project_dir(working_dir));
  const auto skill = std::ranges::find_if(installed, [&](const skills::InstalledSkill& candidate) {
    return base::equal_ignoring_ascii_case(candidate.name, name);
  });
  if (skill == installed.end()) return std::nullopt;
  auto text =
      skills::loaded_skill_context_with_args(*skill, args.empty() ? std::nullopt : std::optional<std::string>(args));
  if (!text) return std::unexpected(fmt::format("Skill /{}: {}", name, text.error().message()));
  return std::move(*text);
}

std::string format_installed_skills(const std::optional<std::filesystem::path>& working_dir) {
  const auto installed = skills::list_installed_skills(project_dir(working_dir));
  if (installed.empty())
    return "No skills installed.\n\n"
           "Skills are loaded from SKILL.md files in:\n"
           "  - ~/.agents/skills/ (global)\n"
           "  - ~/.agents/plugins/*/skills/ (installed plugins)\n"
           "  - .agents/skills/ (in current project)\n";
  std::string text = fmt::format("**Installed skills ({}):**\n\n", installed.size());
  for (const auto& skill : installed)
    text += fmt::format("- **{}**{}: {}\n", skill.name, skill.builtin ? " *(builtin)*" : "", skill.description);
  return text;
}

}  // namespace nuvex::slash_commands::skill_slash_command
