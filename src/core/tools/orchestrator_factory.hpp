#pragma once

// The orchestrator drives other sessions' agents through the agent manager,
// which sits above the tools; so its row of the table gets its client from
// a factory the program installs at start-up. Until one is installed the
// row has no client.

#include "core/tools/context.hpp"

namespace nuvex::tools {

// Returns the previous factory (empty when none was installed).
extension_manager::PlatformExtensionFactory set_orchestrator_factory(
    extension_manager::PlatformExtensionFactory factory);

// The installed factory's client, else none (and a note in the log).
std::shared_ptr<mcp_client::McpClientTrait> make_orchestrator(const PlatformExtensionContext& context);

}  // namespace nuvex::tools
