#pragma once

// Slash commands bound to recipe files. The bindings live in the setting
// `slash_commands` and are read again at every lookup; a typed command line
// resolves into the bound recipe, built from the words after the command, and
// the text to send to the model.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/recipe/recipe.hpp"
#include "core/slash_commands/types.hpp"

namespace nuvex::slash_commands::recipe_slash_command {

inline constexpr std::string_view kSlashCommandsKey = "slash_commands";

// The bindings in stored order; none, with a warning, when the setting is
// absent or unreadable.
std::vector<SlashCommandMapping> list_commands();

// Replaces the setting. Error: "Failed to save slash commands: <reason>".
base::Result<void> save_slash_commands(std::vector<SlashCommandMapping> mappings);

// Binds `command` to the recipe, dropping whatever command the recipe had; a
// command that normalises to nothing only drops it. Bindings of other
// recipes stay, even on the same command.
base::Result<void> set_recipe_slash_command(const std::filesystem::path& recipe_path,
                                            std::optional<std::string_view> command);

// The recipe path of the first binding of `command` (normalised first).
std::optional<std::string> get_recipe_for_command(std::string_view command);

// The folder a bound recipe file lies in; "." for a bare file name. Nothing
// when the path names no file.
std::optional<std::filesystem::path> recipe_directory(const std::filesystem::path& recipe_file);

struct ResolvedRecipeCommand {
  // Built from the arguments, ready to run.
  recipe::Recipe recipe;
  // Its instructions and prompt, those present, a blank line between.
  std::string prompt;
};

// `name` as typed after the slash, `args` the rest of the line trimmed.
// Nothing: no recipe is bound to the command (or its file is gone). Error:
// the text to show the user, naming the command as typed.
base::Expected<std::optional<ResolvedRecipeCommand>, std::string> resolve_command(std::string_view name,
                                                                                  std::string_view args);

// The words of `args` as parameter values: the positional words in the order
// of `positional`, then each `--key value` of a `named` key in the order
// given.
base::Result<std::vector<std::pair<std::string, std::string>>> parse_recipe_args(
    std::string_view args, const std::vector<std::string>& positional, const std::vector<std::string>& named);

}  // namespace nuvex::slash_commands::recipe_slash_command
