#pragma once

// "session/set_config_option": the four options of a session (provider,
// mode, model, thinking_effort) changed one at a time on the live agent and
// the stored session, then rebuilt from what was stored and sent to the
// client. The operations themselves are members of `NuvexAcpAgent`
// (config_options.cpp); this header holds the pieces around them.

#include <string>
#include <vector>

#include "acp/result_ext.hpp"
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

}  // namespace nuvex::acp
