#pragma once

// The program's one entry into its command line: the process arguments in,
// the parsed `Cli` record out, or what to print where and the exit status
// (help and version on standard output with 0; usage errors, and the help of
// a group command given alone, on standard error with 2).

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "cli/tree/records.hpp"
#include "cmdline/command.hpp"
#include "cmdline/parse.hpp"

namespace nuvex::cli {

using CliParse = base::Expected<Cli, cmdline::Outcome>;

// `argv` as the process got it (argv[0] is the program path); `version` is
// the program's version. Styles follow whether each stream is a terminal
// unless `options` says otherwise.
CliParse parse_cli(const std::vector<std::string>& argv, std::string_view version);
CliParse parse_cli(const std::vector<std::string>& argv, std::string_view version,
                   const cmdline::ParseOptions& options);
CliParse parse_cli(int argc, const char* const* argv, std::string_view version);

// Writes the completion script of `tree` for `shell`, naming the command
// `bin_name`.
void generate_completion(CompletionShell shell, const cmdline::Command& tree, std::string_view bin_name,
                         std::ostream& out);

}  // namespace nuvex::cli
