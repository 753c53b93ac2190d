#pragma once

// The table row's factory of this extension.

#include <memory>

#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "core/tools/context.hpp"

namespace nuvex::tools::chatrecall {

std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context);

}  // namespace nuvex::tools::chatrecall
