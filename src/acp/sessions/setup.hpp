#pragma once

// The notifications that follow the reply of "session/new", "session/load"
// and "session/fork": the session's modes, options, usage and metadata, read
// once the session's agent has settled.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "acp/session_table.hpp"
#include "core/session/session_manager.hpp"

namespace nuvex::acp {

struct SessionSetupData {
  session::Session session;
  std::optional<session::SessionUsageTotals> usage_totals;
  std::size_t context_limit = 0;
};

// What the set-up notifications need, read until the stored provider and
// model agree with the agent's (at most `kSetupPasses` passes).
AcpResult<SessionSetupData> prepare_session_setup_by_id(const MethodContext& ctx, SessionTable& table,
                                                        std::string_view session_id,
                                                        const base::CancellationToken& token);

// After a reply of session/new, load or fork: the set-up notifications;
// failures are logged only.
void send_setup_notifications_after_reply(
    const MethodContext& ctx, SessionTable& table, Connection& client, const acp_sdk::ClientConnection& connection,
    const std::string& session_id, const base::CancellationToken& token,
    std::string_view failure_log = "Failed to send ACP session setup notifications");

}  // namespace nuvex::acp
