#pragma once

// Approvals in a run nobody watches: a delegated subagent, an agent started
// or messaged by another agent. Such a run keeps the approval mode of the
// session that started it (never a looser one), and every tool call that
// would ask the user is refused at once with a text that tells the model
// why, instead of waiting for an answer that cannot come.

#include <span>
#include <string>
#include <string_view>

#include "core/turn/agent_names.hpp"
#include "core/turn/tool_execution.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::turn {

// The stricter of two modes, in the order chat, approve, smart_approve,
// auto (chat the strictest).
conversation::NuvexMode stricter_mode(conversation::NuvexMode a, conversation::NuvexMode b);

// "The tool call was denied: this delegated task runs in <mode> mode and
// nobody can answer an approval request."
std::string unattended_denial_text(conversation::NuvexMode mode);

// The refusal as a tool result, flagged as an error.
mcp::CallToolResult unattended_denial(conversation::NuvexMode mode);

// Marks the turns of `session_id` on `agent` as unattended while the guard
// lives; both turn loops then refuse every approval request of that session.
[[nodiscard]] agents::ActiveTurns::Guard unattended_turn(Agent& agent, std::string session_id);

bool runs_unattended(const Agent& agent, std::string_view session_id);

// Answers each request of `requests` with the refusal for `mode`, except
// those whose call failed (an unreadable call, a tool not offered): they
// keep their own error, which the caller gives them.
void deny_unattended(std::span<const conversation::ToolRequest> requests, conversation::NuvexMode mode,
                     RequestToResponse& responses);

}  // namespace nuvex::turn
