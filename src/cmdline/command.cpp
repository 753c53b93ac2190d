#include "cmdline/command.hpp"

#include <algorithm>

namespace nuvex::cmdline {

const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& arg : args)
    if (arg.id == id) return &arg;
  return nullptr;
}

const Command* Command::find_subcommand(std::string_view name_or_alias) const {
  for (const auto& sub : subcommands) {
    if (sub.name == name_or_alias) return &sub;
    if (std::ranges::find(sub.aliases, name_or_alias) != sub.aliases.end()) return &sub;
    if (std::ranges::find(sub.hidden_aliases, name_or_alias) != sub.hidden_aliases.end()) return &sub;
  }
  return nullptr;
}

}  // namespace nuvex::cmdline
