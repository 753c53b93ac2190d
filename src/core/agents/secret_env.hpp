#pragma once

// The environment variables this program treats as secrets. Children that
// outside configuration or the model starts (MCP servers, shells) inherit the
// agent's environment without them, so a key given to the agent is not
// handed to every server it runs.

#include <string>
#include <vector>

namespace nuvex::agents {

// Every provider setting marked secret, the server's secret key, the desktop
// bridge token and the MCP OAuth client secret. Built once per process.
const std::vector<std::string>& secret_environment_names();

}  // namespace nuvex::agents
