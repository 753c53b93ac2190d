#pragma once

// The one list of slash commands offered to a client: the agent's built-in
// commands, then the commands bound to recipes, then the installed skills. A
// name taken earlier in that order is never offered again.

#include <filesystem>
#include <optional>
#include <vector>

#include "core/skills/installed_skills.hpp"
#include "core/slash_commands/types.hpp"

namespace nuvex::slash_commands::slash_command {

// Every command for a session in `working_dir` (the current directory
// without one).
std::vector<SlashCommandEntry> list_acp_commands(const std::optional<std::filesystem::path>& working_dir);

// The nine built-in commands, in table order.
std::vector<SlashCommandEntry> list_builtin_commands();

// An entry for each usable binding, in stored order. Bindings without a
// name or whose recipe file cannot be read and parsed are skipped.
std::vector<SlashCommandEntry> commands_from_mappings(const std::vector<SlashCommandMapping>& mappings);

// An entry for each named skill, in the order given.
std::vector<SlashCommandEntry> commands_from_sources(const std::vector<skills::InstalledSkill>& sources);

// Built-ins, then the recipe entries whose names are still free (the first
// of a name wins), then the skill entries whose names no built-in or recipe
// took (skills sharing a name are all kept).
std::vector<SlashCommandEntry> merge_command_sources(std::vector<SlashCommandEntry> builtin,
                                                     std::vector<SlashCommandEntry> recipes,
                                                     std::vector<SlashCommandEntry> skill_entries);

}  // namespace nuvex::slash_commands::slash_command
