#pragma once

// What runs beside "session/set_config_option": the forwarding of a
// provider's thinking-effort changes (the watch tasks started per session
// by the session table and the one forwarder per connection), and the
// refresh of a provider's model list after the client chose that provider.
//
// The refresh task keeps the connection's session table alive until it ends; it
// stores the refreshed list (or why there is none) under the identity the
// refresh was planned for, and only a stored list brings the client a new
// config_option_update.

#include <memory>
#include <string>

#include "acp/session_table.hpp"
#include "acp_sdk/agent_side.hpp"
#include "core/inventory/refresh.hpp"

namespace nuvex::acp {

// Plans a refresh of `provider_id` and, when a job comes back for it, starts
// the refresh task without waiting for it. A planning failure is dropped.
void spawn_config_change_refresh(const std::shared_ptr<SessionTable>& table,
                                 const acp_sdk::ClientConnection& connection, const std::string& session_id,
                                 const std::string& provider_id);

// The task's body, in the calling thread. `guard` holds the job's key as
// refreshing and is completed when this returns at the latest.
void run_config_change_refresh(SessionTable& table, const acp_sdk::ClientConnection& connection,
                               const std::string& session_id, const std::string& provider_name,
                               const inventory::RefreshJob& job, inventory::RefreshGuard guard);

// One session id from the thinking-effort queue: the session's options
// sent again, unless the session is closed here.
void forward_thinking_effort_update(const MethodContext& ctx, SessionTable& table,
                                    const acp_sdk::ClientConnection& connection, const std::string& session_id);

}  // namespace nuvex::acp
