#pragma once

// `nuvex gateway status | start | stop | pair | vodever-telegram`: runs the
// messaging gateway from a terminal, and for the desktop host as a child
// process that is configured by one line of standard input and kept alive
// by heartbeat lines.
//
// Each invocation makes its own gateway manager; what runs in other
// processes is found through their lock files (run_lock.hpp). The command
// drives no turn itself: every turn runs in the gateway handler.

#include "base/error.hpp"
#include "cli/tree/records.hpp"

namespace nuvex::cli::gateway_command {

base::Result<void> handle_gateway_command(const GatewayCommand& command);

}  // namespace nuvex::cli::gateway_command
