#pragma once

// The environment variables this program treats as secrets. Children that
// outside configuration or the model starts (MCP servers, shells) inherit the
// agent's environment without them, so a key given to the agent is not
// handed to every server it runs.

#include <string>
#include <vector>

namespace nuvex::subprocess {

// Every provider setting marked secret, the server's secret key, the desktop
// bridge token, the MCP OAuth client secret and the LLM-tracing secret keys. Read afresh each time, so a
// provider added since (a custom provider file) counts too, and a registry
// that could not be read at first is tried again.
std::vector<std::string> secret_environment_names();

}  // namespace nuvex::subprocess
