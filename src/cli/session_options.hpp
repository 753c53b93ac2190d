#pragma once

// The builder settings that `nuvex run` and `nuvex session` take from the
// same groups of command-line options.

#include "cli/session/builder_config.hpp"
#include "cli/tree/records.hpp"

namespace nuvex::cli {

// A builder configuration with the extensions, the provider and model, and
// the session limits set from the options; every other field keeps its
// default for the caller to fill.
SessionBuilderConfig session_config_from_options(const ExtensionOptions& extensions, const ModelOptions& model,
                                                 const SessionOptions& session);

}  // namespace nuvex::cli
