#pragma once

// `nuvex mcp <server>`: one built-in server over this process's standard
// input and output.

#include "base/error.hpp"
#include "mcp_sdk/server.hpp"

namespace nuvex::mcp_servers::mcp_server_runner {

// Serves until standard input ends. Fails when the session never started
// (input ended or brought something else before `initialize`), logged as
// "serving error: ".
base::Result<void> serve(mcp::ServerDefinition definition);

}  // namespace nuvex::mcp_servers::mcp_server_runner
