#include "core/slash_commands/types.hpp"

#include "base/utf8.hpp"

namespace nuvex::slash_commands {

std::string normalize_command(std::string_view command) {
  while (command.starts_with('/')) command.remove_prefix(1);
  return base::to_lower(command);
}

base::Json to_json(const SlashCommandMapping& mapping) {
  base::Json out = base::Json::object();
  out["command"] = mapping.command;
  out["recipe_path"] = mapping.recipe_path;
  return out;
}

base::Result<SlashCommandMapping> from_json(base::Json& v, base::Tag<SlashCommandMapping>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct SlashCommandMapping"));
  SlashCommandMapping mapping;
  mapping.command = NUVEX_TRY(base::take_required_string(base::find_member(v, "command"), "command"));
  mapping.recipe_path = NUVEX_TRY(base::take_required_string(base::find_member(v, "recipe_path"), "recipe_path"));
  return mapping;
}

std::string_view to_string(SlashCommandType type) {
  switch (type) {
    case SlashCommandType::Builtin: return "Builtin";
    case SlashCommandType::Recipe: return "Recipe";
    case SlashCommandType::Skill: return "Skill";
  }
  return "Builtin";
}

}  // namespace nuvex::slash_commands
