#include "core/slash_commands/types.hpp"

#include "base/record_codec.hpp"
#include "base/utf8.hpp"

namespace nuvex::slash_commands {

std::string normalize_command(std::string_view command) {
  while (command.starts_with('/')) command.remove_prefix(1);
  return base::to_lower(command);
}

namespace {

constexpr auto kMappingFields =
    base::codec::record<SlashCommandMapping>("SlashCommandMapping",
                                             base::codec::required("command", &SlashCommandMapping::command),
                                             base::codec::required("recipe_path", &SlashCommandMapping::recipe_path))
        .objects_only()
        .in_table_order();

}  // namespace

base::Json to_json(const SlashCommandMapping& mapping) { return base::codec::write(kMappingFields, mapping); }

base::Result<SlashCommandMapping> from_json(base::Json& v, base::Tag<SlashCommandMapping>) {
  return base::codec::read(kMappingFields, v);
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
