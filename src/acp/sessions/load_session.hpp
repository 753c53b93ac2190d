#pragma once

// "session/load": reopens a stored session on this connection. The
// operation is `NuvexAcpAgent::on_load_session` (load_session.cpp); the
// helpers of its replay step are here.

#include <cstdint>
#include <optional>

#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/types/session.hpp"
#include "base/json.hpp"
#include "core/session/session.hpp"

namespace nuvex::acp::load_session {

// "replayTail" when it is a positive integer that fits 64 bits unsigned;
// anything else (0 included) means the whole conversation.
std::optional<std::uint64_t> replay_tail_from_meta(const std::optional<base::Json>& meta);

// Sends the session's stored conversation to the client (replay.cpp); the
// number of messages skipped before the replay's start. Stops at the first
// update that cannot be sent, with its error.
AcpResult<std::uint64_t> replay_conversation_to_client(const acp_sdk::ClientConnection& connection,
                                                       const session::Session& session, bool custom_notifications,
                                                       bool tool_call_label_enrichment,
                                                       std::optional<std::uint64_t> tail);

}  // namespace nuvex::acp::load_session

namespace nuvex::acp {

AcpResult<acp_sdk::LoadSessionResponse> load_acp_session(const MethodContext& ctx, SessionTable& table,
                                                         Connection& client, const acp_sdk::LoadSessionRequest& request,
                                                         const acp_sdk::ClientConnection& connection,
                                                         const base::CancellationToken& token);

AcpResult<acp_sdk::LoadSessionResponse> handle_load_session(const MethodContext& ctx, SessionTable& table,
                                                            Connection& client,
                                                            const acp_sdk::LoadSessionRequest& request,
                                                            const acp_sdk::ClientConnection& connection,
                                                            const base::CancellationToken& token);

}  // namespace nuvex::acp
