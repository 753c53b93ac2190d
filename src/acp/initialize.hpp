#pragma once

// The reply to "initialize": what this agent offers, who it is and how a
// client gets it a provider. The client's own declarations are recorded by
// `Connection::record_client_declarations`.

#include <string_view>

#include "acp_sdk/types/initialize.hpp"
#include "base/json.hpp"

namespace nuvex::acp {

// {"nuvex": {"recipeParameterScopes": {}}}, the `_meta` of the agent
// capabilities.
base::Json agent_capabilities_meta();

// Protocol version 1 whatever the client asked for, the capabilities, the
// agent's name "nuvex" with `version`, and the one sign-in method, as
// written on the wire.
base::Json initialize_response(std::string_view version);

}  // namespace nuvex::acp
