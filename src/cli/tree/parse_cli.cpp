#include "cli/tree/parse_cli.hpp"

#include "cli/tree/reader.hpp"
#include "cli/tree/tree.hpp"
#include "cmdline/completion.hpp"
#include "term/style.hpp"

namespace nuvex::cli {

CliParse parse_cli(const std::vector<std::string>& argv, std::string_view version) {
  cmdline::ParseOptions options;
  options.style_stdout = term::colors_enabled(term::Stream::Out);
  options.style_stderr = term::colors_enabled(term::Stream::Err);
  return parse_cli(argv, version, options);
}

CliParse parse_cli(const std::vector<std::string>& argv, std::string_view version,
                   const cmdline::ParseOptions& options) {
  auto matches = cmdline::parse(command_tree(version), argv, options);
  if (!matches) return std::unexpected(std::move(matches).error());
  auto cli = read_cli(*matches);
  // A fresh tree, so the message is formatted against the whole grammar.
  if (!cli) return std::unexpected(cmdline::error_outcome(command_tree(version), cli.error().message(), options));
  return std::move(*cli);
}

CliParse parse_cli(int argc, const char* const* argv, std::string_view version) {
  return parse_cli(std::vector<std::string>(argv, argv + argc), version);
}

void generate_completion(CompletionShell shell, const cmdline::Command& tree, std::string_view bin_name,
                         std::ostream& out) {
  auto engine_shell = [&] {
    switch (shell) {
      case CompletionShell::Bash: return cmdline::Shell::Bash;
      case CompletionShell::Elvish: return cmdline::Shell::Elvish;
      case CompletionShell::Fish: return cmdline::Shell::Fish;
      case CompletionShell::Powershell: return cmdline::Shell::PowerShell;
      case CompletionShell::Nu: return cmdline::Shell::Nu;
      case CompletionShell::Zsh: return cmdline::Shell::Zsh;
    }
    return cmdline::Shell::Bash;
  }();
  out << cmdline::generate_completion(tree, engine_shell, bin_name);
}

}  // namespace nuvex::cli
