#pragma once

// "session/fork": a stored copy of a session (optionally cut before a
// point in time), opened on this connection. The operation is
// `NuvexAcpAgent::on_fork_session` (fork_session.cpp).

#include <cstdint>
#include <optional>
#include <string>

#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/types/session.hpp"
#include "base/json.hpp"

namespace nuvex::acp::fork_session {

// "conversationBefore": absent or null is nothing; a signed 64-bit integer
// is taken; anything else is invalid params "conversationBefore must be an
// integer timestamp".
AcpResult<std::optional<std::int64_t>> conversation_before_from_meta(const std::optional<base::Json>& meta);

// "<name> (copy)", or "(copy)" for a name of blanks only.
std::string copy_name(const std::string& source_name);

}  // namespace nuvex::acp::fork_session

namespace nuvex::acp {

AcpResult<acp_sdk::ForkSessionResponse> fork_acp_session(const MethodContext& ctx, SessionTable& table,
                                                         const acp_sdk::ForkSessionRequest& request,
                                                         const acp_sdk::ClientConnection& connection,
                                                         const base::CancellationToken& token);

// Everything after the copy was stored; a failure here makes the caller
// delete the copy again.
AcpResult<acp_sdk::ForkSessionResponse> finish_fork(
    const MethodContext& ctx, SessionTable& table, const acp_sdk::ClientConnection& connection,
    const std::string& copy_id, const acp_sdk::ForkSessionRequest& request, std::optional<std::int64_t> before,
    const std::filesystem::path& working_dir, const base::CancellationToken& token);

}  // namespace nuvex::acp
