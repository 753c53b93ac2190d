#pragma once

// Installed skills as slash commands: "/<skill name> [arguments]" loads the
// skill's text into the conversation; `/skills` lists them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace nuvex::slash_commands::skill_slash_command {

// The project whose skills are found: `working_dir`, else the current
// directory.
std::filesystem::path project_dir(const std::optional<std::filesystem::path>& working_dir);

// The first skill installed for `working_dir` (the current directory without
// one) whose name equals `name` ignoring ASCII case. Nothing: no such skill.
// Error: "Skill /<name>: <reason>". Else the skill's text, sent to the model
// as the user's message.
base::Expected<std::optional<std::string>, std::string> resolve_command(
    std::string_view name, std::string_view args, const std::optional<std::filesystem::path>& working_dir);

// The Markdown listing of the skills installed for `working_dir`, or where
// skills are looked for when there are none.
std::string format_installed_skills(const std::optional<std::filesystem::path>& working_dir);

}  // namespace nuvex::slash_commands::skill_slash_command
