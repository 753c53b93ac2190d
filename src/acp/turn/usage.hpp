#pragma once

// Status lines of a running turn for clients that take the product's own
// notifications. The usage updates sent after a turn and during it are
// `NuvexAcpAgent::send_session_usage_updates` (usage.cpp), built by
// `response_builder::build_usage_updates`.

#include <expected>
#include <string>
#include <string_view>

#include "acp/session_table.hpp"
#include "acp_sdk/agent_side.hpp"
#include "base/expected.hpp"
#include "jsonrpc/peer.hpp"
#include "protocol_types/custom_notifications.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"

namespace nuvex::acp {

// A thinking or progress notification as a "progress" status line, an
// inline message as a "notice"; nothing for a credits notice (it ends the
// prompt instead) or a client without custom notifications.
base::Expected<void, jsonrpc::ErrorObject> send_status_message_update(
    const acp_sdk::ClientConnection& connection, bool custom_notifications, const std::string& session_id,
    const conversation::SystemNotificationContent& notification);

// A "progress" status line with `text`.
base::Expected<void, jsonrpc::ErrorObject> send_progress_message_update(const acp_sdk::ClientConnection& connection,
                                                                        bool custom_notifications,
                                                                        const std::string& session_id,
                                                                        std::string_view text);

// One message's usage as the `message_usage` update carries it.
protocol_types::MessageUsageData message_usage_data(const conversation::MessageUsage& usage);

// Loads the session, sends the product's and the standard usage update,
// and returns the session. The cache keeps the context limit for a turn.
AcpResult<session::Session> send_session_usage_updates(const MethodContext& ctx, Connection& client,
                                                       const std::string& session_id,
                                                       const std::shared_ptr<agents::Agent>& agent,
                                                       const acp_sdk::ClientConnection& connection,
                                                       std::optional<std::size_t>& context_limit_cache,
                                                       const base::CancellationToken& token = {});

}  // namespace nuvex::acp
