#pragma once

// The forwarding of a turn's events to the client, and the content that
// ends a prompt with an error.

#include <optional>

#include "acp/session_table.hpp"
#include "acp/turn_records.hpp"
#include "core/turn/turn_handle.hpp"
#include "jsonrpc/peer.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::acp {

// An authentication, credits or provider error in the agent's output, as
// the error the prompt is answered with; nothing for any other block.
std::optional<jsonrpc::ErrorObject> prompt_error_from_message_content(const conversation::MessageContentBlock& block);

// Runs one turn's events to the client until the turn ends, the token
// fires or a send fails; the turn is dropped on return. `context_limit`,
// when given, keeps the limit the usage updates looked up, for the
// caller's updates after the turn.
AcpResult<ForwardOutcome> forward_agent_stream(const MethodContext& ctx, SessionTable& table, Connection& client,
                                               const std::string& session_id, turn::TurnHandle handle,
                                               const acp_sdk::ClientConnection& connection,
                                               const std::shared_ptr<agents::Agent>& agent,
                                               const base::CancellationToken& token,
                                               std::optional<std::size_t>* context_limit = nullptr);

}  // namespace nuvex::acp
