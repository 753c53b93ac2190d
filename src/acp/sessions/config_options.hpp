#pragma once

// "session/set_config_option": the four options of a session (provider,
// mode, model, thinking_effort) changed one at a time on the live agent and
// the stored session, then rebuilt from what was stored and sent to the
// client. The operations themselves are members of `NuvexAcpAgent`
// (config_options.cpp); this header holds the pieces around them.

#include <string>
#include <vector>

#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/types/session.hpp"
#include "acp_sdk/types/session_config.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "base/error.hpp"

namespace nuvex::acp {

// A failed thinking-effort change as the client sees it: invalid params when
// a provider refused the value as invalid, an internal error otherwise; the
// data "Failed to update thinking effort: " and the whole chain of causes.
jsonrpc::ErrorObject thinking_effort_error(const base::Error& error);

// The "session/update" that carries a session's options after a change.
acp_sdk::SessionNotification config_option_notification(const std::string& session_id,
                                                        std::vector<acp_sdk::SessionConfigOption> options);

AcpResult<acp_sdk::SetSessionConfigOptionResponse> set_config_option(
    const MethodContext& ctx, SessionTable& table, const acp_sdk::SetSessionConfigOptionRequest& request,
    const acp_sdk::ClientConnection& connection, const base::CancellationToken& token);

// Each applies one option's change to the session's agent, which stores
// it with the session. A provider or model change replaces the session's
// provider and subscribes the client to the new one's thinking-effort
// changes.
AcpResult<void> set_model(SessionTable& table, std::string_view session_id, std::string_view model_id,
                          const base::CancellationToken& token = {});

// "nuvex" stands for the configured default provider and model.
AcpResult<void> update_provider(SessionTable& table, std::string_view session_id, std::string_view provider_id,
                                const base::CancellationToken& token = {});

AcpResult<void> set_thinking_effort(SessionTable& table, std::string_view session_id, std::string_view value,
                                    const base::CancellationToken& token = {});

// The session's four options as they are stored and served now.
AcpResult<std::vector<acp_sdk::SessionConfigOption>> build_config_update(const MethodContext& ctx, SessionTable& table,
                                                                         std::string_view session_id,
                                                                         const base::CancellationToken& token = {});

}  // namespace nuvex::acp
