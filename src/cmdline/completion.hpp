#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmdline/command.hpp"

// Shell completion scripts generated from a command tree. Hidden commands,
// hidden arguments and hidden aliases are never offered.
namespace nuvex::cmdline {

enum class Shell { Bash, Elvish, Fish, PowerShell, Zsh, Nu };

// "bash", "elvish", "fish", "powershell" (or "pwsh"), "zsh", "nu" (or
// "nushell"); absent for anything else.
std::optional<Shell> shell_from_name(std::string_view name);
std::string_view shell_name(Shell shell);

// The completion script (for `Nu`, a module of extern definitions) for the
// whole tree, naming the command `bin_name`.
std::string generate_completion(const Command& root, Shell shell, std::string_view bin_name);

}  // namespace nuvex::cmdline
