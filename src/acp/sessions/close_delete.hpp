#pragma once

// "session/close" ends a session's use on this connection (its run and live
// voice are stopped, its agent released, its id marked closed until a
// load); "session/delete" removes the stored session for good. Both answer
// `{}`.

#include "acp/session_table.hpp"
#include "acp_sdk/types/session.hpp"

namespace nuvex::acp {

AcpResult<acp_sdk::CloseSessionResponse> close_session(const MethodContext& ctx, SessionTable& table,
                                                       const acp_sdk::CloseSessionRequest& request,
                                                       const base::CancellationToken& token);

AcpResult<acp_sdk::DeleteSessionResponse> delete_session(const MethodContext& ctx, SessionTable& table,
                                                         const acp_sdk::DeleteSessionRequest& request,
                                                         const base::CancellationToken& token);

}  // namespace nuvex::acp
