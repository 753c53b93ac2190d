#pragma once

// The slash commands that come from outside the agent's own table: commands
// bound to recipes, and installed skills. Each resolver answers an error text
// for the user, no match (the caller tries the next kind), or what to run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace nuvex::turn {

namespace recipe_slash_command {

// A recipe bound to a command, with its prompt filled from the arguments.
struct ResolvedRecipeCommand {
  // The recipe in its stored JSON form.
  base::Json recipe;
  std::string prompt;
};

// Error: the text to show the user. Nothing: no recipe is bound to `command`.
base::Expected<std::optional<ResolvedRecipeCommand>, std::string> resolve_command(std::string_view command,
                                                                                 std::string_view args);

}  // namespace recipe_slash_command

namespace skill_slash_command {

// Error: the text to show the user. Nothing: no skill of that name. Else the
// skill's text, sent to the model as the user's message.
base::Expected<std::optional<std::string>, std::string> resolve_command(
    std::string_view command, std::string_view args, const std::optional<std::filesystem::path>& working_dir);

// The listing of the skills installed for `working_dir`.
std::string format_installed_skills(const std::optional<std::filesystem::path>& working_dir);

}  // namespace skill_slash_command

}  // namespace nuvex::turn
