#pragma once

// The parts of the agent's extension plumbing that every in-process tool is
// built on, by the short names the tools' code uses.

#include "core/agents/extension_manager/client_factories.hpp"
#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "core/agents/tool_call_context.hpp"

namespace nuvex::tools {

namespace extension_manager = agents::extension_manager;
namespace mcp_client = agents::mcp_client;

using agents::ToolCallContext;
using agents::ToolCallNotificationEmitter;
using agents::ToolCallOutcome;
using agents::ToolCallResult;
using agents::TurnFacts;
using agents::extension_manager::PlatformExtensionContext;

}  // namespace nuvex::tools
