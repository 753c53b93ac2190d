#pragma once

// The records of slash commands: the agent's built-in table, a binding of a
// command to a recipe file, and one command as it is offered to a client.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::slash_commands {

struct CommandDef {
  std::string_view name;  // without the slash
  std::string_view description;
};

// The agent's own commands, in the order they are offered; they always win
// over a recipe or skill of the same name.
inline constexpr std::array<CommandDef, 9> COMMANDS = {{
    {"prompts", "List available prompts, optionally filtered by extension"},
    {"prompt", "Execute a prompt or show its info with --info"},
    {"compact", "Compact the conversation history"},
    {"clear", "Clear the conversation history"},
    {"skills", "List installed skills and other available sources"},
    {"doctor", "Check that your Nuvex setup is working"},
    {"goal", "Set a goal the agent must satisfy before finishing, or clear with /goal off"},
    {"grind", "Set a goal the agent pursues relentlessly until max_turns, or clear with /grind off"},
    {"status", "Show session status: model, provider, mode, and token usage"},
}};

// Every leading "/" removed, the rest lower-cased (full Unicode), as names
// are stored, listed and compared.
std::string normalize_command(std::string_view command);

// One binding of the `slash_commands` setting.
struct SlashCommandMapping {
  // Normalised, without the slash.
  std::string command;
  // The recipe file as it was given when bound.
  std::string recipe_path;
  bool operator==(const SlashCommandMapping&) const = default;
};

// Written `command` then `recipe_path`; both are required when read, other
// keys are ignored.
base::Json to_json(const SlashCommandMapping& mapping);
base::Result<SlashCommandMapping> from_json(base::Json& v, base::Tag<SlashCommandMapping>);

enum class SlashCommandType { Builtin, Recipe, Skill };
// "Builtin", "Recipe", "Skill".
std::string_view to_string(SlashCommandType type);

// One command offered to a client.
struct SlashCommandEntry {
  std::string name;
  std::string description;
  // The recipe file of a recipe command.
  std::optional<std::string> source_path;
  // A one-line hint of the arguments.
  std::optional<std::string> input_hint;
  SlashCommandType command_type = SlashCommandType::Builtin;
  bool operator==(const SlashCommandEntry&) const = default;
};

}  // namespace nuvex::slash_commands
