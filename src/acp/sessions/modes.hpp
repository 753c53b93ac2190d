#pragma once

// "session/set_mode": the approval mode of a session, offered to its
// provider and stored with it. The operation is
// `NuvexAcpAgent::on_set_mode` / `set_session_mode` (modes.cpp); the mode
// table itself is the response builder's.

#include <optional>
#include <string_view>

#include "acp/session_table.hpp"
#include "acp_sdk/types/session.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::acp::modes {

// "auto", "approve", "smart_approve", "chat", matched exactly.
std::optional<conversation::NuvexMode> parse_mode_id(std::string_view mode_id);

}  // namespace nuvex::acp::modes

namespace nuvex::acp {

// Parses the mode id exactly and hands it to the session's agent, which
// offers it to the provider and stores it.
AcpResult<void> set_session_mode(SessionTable& table, std::string_view session_id, std::string_view mode_id,
                                 const base::CancellationToken& token);

AcpResult<acp_sdk::SetSessionModeResponse> set_mode(SessionTable& table, const acp_sdk::SetSessionModeRequest& request,
                                                    const acp_sdk::ClientConnection& connection,
                                                    const base::CancellationToken& token);

}  // namespace nuvex::acp
