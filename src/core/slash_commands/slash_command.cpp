#include "core/slash_commands/slash_command.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "base/contained_file.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "core/recipe/recipe.hpp"
#include "core/recipe/validate_recipe.hpp"
#include "core/slash_commands/recipe_slash_command.hpp"
#include "core/slash_commands/skill_slash_command.hpp"

namespace nuvex::slash_commands::slash_command {
namespace {

// "<key>" for each parameter that must have a value, then "[--key <key>]"
// for each optional one.
std::optional<std::string> input_hint(const std::optional<std::vector<recipe::RecipeParameter>>& parameters) {
  if (!parameters || parameters->empty()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& parameter : *parameters)
    if (parameter.requirement != recipe::RecipeParameterRequirement::Optional)
      items.push_back(fmt::format("<{}>", parameter.key));
  for (const auto& parameter : *parameters)
    if (parameter.requirement == recipe::RecipeParameterRequirement::Optional)
      items.push_back(fmt::format("[--{} <{}>]", parameter.key, parameter.key));
  std::string hint;
  for (const auto& item : items) {
    if (!hint.empty()) hint += ' ';
    hint += item;
  }
  return hint;
}

// The recipe of a binding as written (its placeholders unfilled), or nothing
// when it cannot be had.
std::optional<recipe::Recipe> bound_recipe(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto text = base::read_file_within(path, base::kSourceFileMaxBytes);
  if (!text) return std::nullopt;
  const auto dir = recipe_slash_command::recipe_directory(path);
  if (!dir) return std::nullopt;
  auto validated = recipe::validate_recipe_template(*text, base::to_valid_utf8(dir->native()));
  if (!validated) return std::nullopt;
  return std::move(*validated).into_recipe();
}

}  // namespace

std::vector<SlashCommandEntry> list_builtin_commands() {
  std::vector<SlashCommandEntry> entries;
  entries.reserve(COMMANDS.size());
  for (const auto& command : COMMANDS)
    entries.push_back({std::string(command.name), std::string(command.description), std::nullopt, std::nullopt,
                       SlashCommandType::Builtin});
  return entries;
}

std::vector<SlashCommandEntry> commands_from_mappings(const std::vector<SlashCommandMapping>& mappings) {
  std::vector<SlashCommandEntry> entries;
  for (const auto& mapping : mappings) {
    std::string name = normalize_command(mapping.command);
    if (name.empty()) continue;
    auto recipe = bound_recipe(mapping.recipe_path);
    if (!recipe) continue;
    entries.push_back({std::move(name), recipe->description, mapping.recipe_path, input_hint(recipe->parameters),
                       SlashCommandType::Recipe});
  }
  return entries;
}

std::vector<SlashCommandEntry> commands_from_sources(const std::vector<skills::InstalledSkill>& sources) {
  std::vector<SlashCommandEntry> entries;
  for (const auto& source : sources) {
    std::string name = normalize_command(source.name);
    if (name.empty()) continue;
    std::optional<std::string> hint;
    if (source.argument_hint && !source.argument_hint->empty()) hint = source.argument_hint;
    entries.push_back({std::move(name), source.description, std::nullopt, std::move(hint), SlashCommandType::Skill});
  }
  return entries;
}

std::vector<SlashCommandEntry> merge_command_sources(std::vector<SlashCommandEntry> builtin,
                                                     std::vector<SlashCommandEntry> recipes,
                                                     std::vector<SlashCommandEntry> skill_entries) {
  std::vector<SlashCommandEntry> merged;
  merged.reserve(builtin.size() + recipes.size() + skill_entries.size());
  std::set<std::string> taken;
  for (auto& entry : builtin) {
    taken.insert(normalize_command(entry.name));
    merged.push_back(std::move(entry));
  }
  for (auto& entry : recipes)
    if (taken.insert(normalize_command(entry.name)).second) merged.push_back(std::move(entry));
  // Skills do not take their names: two skills of one name are both offered.
  for (auto& entry : skill_entries)
    if (!taken.contains(normalize_command(entry.name))) merged.push_back(std::move(entry));
  return merged;
}

std::vector<SlashCommandEntry> list_acp_commands(const std::optional<std::filesystem::path>& working_dir) {
  return merge_command_sources(
      list_builtin_commands(), commands_from_mappings(recipe_slash_command::list_commands()),
      commands_from_sources(skills::list_installed_skills(skill_slash_command::project_dir(working_dir))));
}

}  // namespace nuvex::slash_commands::slash_command
