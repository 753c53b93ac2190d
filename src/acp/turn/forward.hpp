#pragma once

// The forwarding of a turn's events to the client, and the content that
// ends a prompt with an error.

#include <optional>

#include "acp/session_table.hpp"
#include "acp/turn/usage.hpp"
#include "acp/turn_records.hpp"
#include "core/turn/turn_handle.hpp"
#include "jsonrpc/peer.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::acp {

// An authentication, credits or provider error in the agent's output, as
// the error the prompt is answered with; nothing for any other block.
std::optional<jsonrpc::ErrorObject> prompt_error_from_message_content(const conversation::MessageContentBlock& block);

// Runs one turn's events to the client until the turn ends, the token
// fires or a send fails; the turn is dropped on return. `usage` takes the
// turn's model calls and sends their usage updates; the caller sends the
// ones after the turn from it.
AcpResult<ForwardOutcome> forward_agent_stream(const MethodContext& ctx, SessionTable& table, Connection& client,
                                               const std::string& session_id, turn::TurnHandle handle,
                                               const acp_sdk::ClientConnection& connection,
                                               const std::shared_ptr<agents::Agent>& agent,
                                               const base::CancellationToken& token, PromptUsage& usage);

}  // namespace nuvex::acp
