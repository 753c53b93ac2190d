#pragma once

// `nuvex run`: one prompt, headless by default or handed to the
// interactive loop.

#include "base/error.hpp"
#include "cli/session/builder_config.hpp"
#include "cli/tree/records.hpp"

namespace nuvex::cli {

// The options of a session built for `run`, given its session id and input.
SessionBuilderConfig run_session_config(const Command::Run& run, std::optional<std::string> session_id,
                                        std::optional<std::string> additional_system_prompt,
                                        std::optional<recipe::Recipe> recipe);

base::Result<void> handle_run_command(const Command::Run& run);

}  // namespace nuvex::cli
