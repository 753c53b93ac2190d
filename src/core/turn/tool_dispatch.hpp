#pragma once

// Running one approved tool call, and the hooks around it.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/cancellation.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/turn/agent_names.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::turn {

// Runs one approved call: policy hooks may refuse it; the final-output tool
// is answered here, every other tool through `lease`. The call itself runs
// when the returned result is run. Without `token` the call cannot be
// cancelled from outside.
std::pair<std::string, std::expected<ToolCallResult, mcp::ErrorData>> dispatch_tool_call_on(
    Agent& agent, mcp::CallToolRequestParams call, std::string request_id, std::optional<base::CancellationToken> token,
    const session::Session& session, const extension_manager::ExtensionLease& lease);

// The result with long texts moved to files, the span filled and the
// post-tool hooks run once it completes.
ToolCallResult with_post_tool_hook(Agent& agent, ToolCallResult result, const mcp::CallToolRequestParams& call,
                                   const session::Session& session, std::string request_id);

}  // namespace nuvex::turn
