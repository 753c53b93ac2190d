#include "cli/commands/term/init_script.hpp"

#include <algorithm>
#include <ranges>

#include "cli/commands/term/shell_templates.hpp"

namespace nuvex::cli::term_command {

namespace {

struct ShellFiles {
  std::string_view script;
  std::string_view handler;  // empty: none
};

ShellFiles files_of(Shell shell) {
  switch (shell) {
    case Shell::Bash: return {"bash.sh", "bash_not_found.sh"};
    case Shell::Zsh: return {"zsh.zsh", "zsh_not_found.zsh"};
    case Shell::Fish: return {"fish.fish", ""};
    case Shell::Nu: return {"nu.nu", "nu_not_found.nu"};
    case Shell::Powershell: return {"powershell.ps1", ""};
  }
  return {"bash.sh", "bash_not_found.sh"};
}

std::string_view embedded(std::string_view name) {
  for (const auto& file : shell_template_files())
    if (file.name == name) return file.text;
  return {};
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::string render_term_init_script(Shell shell, std::string_view session_id, std::string_view nuvex_bin,
                                    bool with_handler) {
  const ShellFiles files = files_of(shell);
  std::string handler;
  if (with_handler && !files.handler.empty()) {
    handler = embedded(files.handler);
    replace_all(handler, "{nuvex_bin}", nuvex_bin);
  }
  std::string script(embedded(files.script));
  replace_all(script, "{session_id}", session_id);
  replace_all(script, "{nuvex_bin}", nuvex_bin);
  replace_all(script, "{command_not_found_handler}", handler);
  return script;
}

std::optional<std::string> shell_history_text(std::span<const conversation::Message> newest_first) {
  std::optional<std::string> out;
  for (const auto& message : newest_first | std::views::reverse) {
    if (message.metadata.turn_context) continue;
    if (out) {
      *out += '\n';
    } else {
      out.emplace();
    }
    *out += message.as_concat_text();
  }
  return out;
}

}  // namespace nuvex::cli::term_command
