#pragma once

// Short model-written labels for the tool calls of a turn, for clients that
// asked for them ("toolCallLabelEnrichment"): a title per call and a summary
// per chain of calls. Each label is stored with its tool request, so a
// replay shows it again, then sent as a `tool_call_update`. The work runs
// as background tasks the turn never waits for and `session/cancel` does
// not stop; the program's exit cancels and joins them.

#include <memory>
#include <string>
#include <utility>

#include "acp/tool_calls/notifier.hpp"
#include "acp/tool_calls/chain.hpp"
#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/types/tool_call.hpp"
#include "base/json.hpp"
#include "core/agents/agent.hpp"
#include "core/session/session_manager.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::acp::tool_calls {

// ("toolChainSummary", the summary's JSON), the entry under "nuvex".
std::pair<std::string, base::Json> tool_chain_summary(const conversation::ToolChainSummary& summary);

// The update of the chain's first call: no fields, `_meta`
// {"nuvex": {"toolChainSummary": {"summary", "count"}}}.
acp_sdk::ToolCallUpdate build_chain_summary_update(std::string anchor_id,
                                                   const conversation::ToolChainSummary& summary);

// The update that gives a call its title; nothing else.
acp_sdk::ToolCallUpdate build_title_update(std::string tool_call_id, std::string title);

// Starts the title task for one announced call. The caller checks the
// client's flag and that the call was read.
void spawn_tool_title_enrichment(std::shared_ptr<agents::Agent> agent, ToolCallNotifier notifier,
                                 std::shared_ptr<session::SessionManager> sessions, std::string session_id,
                                 conversation::ToolRequest request);

// Starts the summary task for a ready chain. The caller checks the flag.
void spawn_chain_summary(ReadyChain chain, std::shared_ptr<agents::Agent> agent,
                         std::shared_ptr<session::SessionManager> sessions,
                         std::shared_ptr<const std::string> session_id, acp_sdk::ClientConnection connection);

}  // namespace nuvex::acp::tool_calls
