#pragma once

// The command tree of `nuvex`: every command, option and help text, as one
// table for the command-tree engine. Parsing, help, usage errors and the
// completion scripts all come from it.

#include <string_view>

#include "cmdline/command.hpp"

namespace nuvex::cli {

// A freshly built tree; `version` is what -V/--version prints after "nuvex".
cmdline::Command command_tree(std::string_view version);

}  // namespace nuvex::cli
