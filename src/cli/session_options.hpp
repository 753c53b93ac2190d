#pragma once

// The builder settings that `nuvex run` and `nuvex session` take from the
// same groups of command-line options, and the build for the command line.

#include <memory>

#include "base/error.hpp"
#include "cli/session/builder_config.hpp"
#include "cli/session/cli_session.hpp"
#include "cli/tree/records.hpp"

namespace nuvex::cli {

// A builder configuration with the extensions, the provider and model, and
// the session limits set from the options; every other field keeps its
// default for the caller to fill.
SessionBuilderConfig session_config_from_options(const ExtensionOptions& extensions, const ModelOptions& model,
                                                 const SessionOptions& session);

// `try_build_session` for a command: a failure is shown the way the session
// shows errors and ends the program with status 1 (`exit_with`).
base::Result<std::unique_ptr<CliSession>> build_session(SessionBuilderConfig config);

}  // namespace nuvex::cli
