#include "cmdline/completion.hpp"

namespace nuvex::cmdline {

std::optional<Shell> shell_from_name(std::string_view name) {
  if (name == "bash") return Shell::Bash;
  if (name == "elvish") return Shell::Elvish;
  if (name == "fish") return Shell::Fish;
  if (name == "powershell" || name == "pwsh") return Shell::PowerShell;
  if (name == "zsh") return Shell::Zsh;
  if (name == "nu" || name == "nushell") return Shell::Nu;
  return std::nullopt;
}

std::string_view shell_name(Shell shell) {
  switch (shell) {
    case Shell::Bash: return "bash";
    case Shell::Elvish: return "elvish";
    case Shell::Fish: return "fish";
    case Shell::PowerShell: return "powershell";
    case Shell::Zsh: return "zsh";
    case Shell::Nu: return "nu";
  }
  return "";
}

std::string generate_completion(const Command&, Shell, std::string_view) { return {}; }

}  // namespace nuvex::cmdline
