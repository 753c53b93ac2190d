#pragma once

// The text "/help" prints: the terminal's own commands, the agent's extra
// built-in commands, the keys, and how the prompt editor is set up.

#include <span>
#include <string>
#include <string_view>

#include "core/turn/execute_commands.hpp"

namespace nuvex::cli {

// One line "/name - description" per command of `commands` that the fixed
// help does not describe already, in table order, joined by line feeds
// (none after the last).
std::string additional_builtin_help(std::span<const turn::CommandDef> commands);

// The help up to and including its last line, which has no line feed after
// it; `additional` is what `additional_builtin_help` gave.
std::string help_text(char newline_key, std::string_view additional);

// The prompt-editor section printed after the help.
std::string_view prompt_editor_help();

// Prints the help for the agent's command table and the configured
// newline key, then the prompt-editor section.
void print_help();

}  // namespace nuvex::cli
