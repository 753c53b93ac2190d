#pragma once

// Turns the engine's matches back into the program's records. The readers
// fail only when the matches do not fit the tree (which the tree's own
// matches never do); their messages are the usage errors to show then.

#include "base/error.hpp"
#include "cli/tree/records.hpp"
#include "cmdline/matches.hpp"

namespace nuvex::cli {

// The matches of the root command.
base::Result<Cli> read_cli(const cmdline::Matches& matches);

// The option groups, each from the matches of the command it is on.
// `read_identifier` is absent unless one of the group's options was given.
base::Result<std::optional<Identifier>> read_identifier(const cmdline::Matches& matches);
base::Result<SessionOptions> read_session_options(const cmdline::Matches& matches);
base::Result<ExtensionOptions> read_extension_options(const cmdline::Matches& matches);
base::Result<ModelOptions> read_model_options(const cmdline::Matches& matches);
base::Result<InputOptions> read_input_options(const cmdline::Matches& matches);
base::Result<OutputOptions> read_output_options(const cmdline::Matches& matches);
base::Result<RunBehavior> read_run_behavior(const cmdline::Matches& matches);

}  // namespace nuvex::cli
