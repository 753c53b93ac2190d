#pragma once

// Status lines of a running turn for clients that take the product's own
// notifications, and the usage updates sent during a turn and after it
// (`PromptUsage`), built by `response_builder::build_usage_updates`.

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

// The usage one prompt's updates show, kept from the turn's events rather
// than read back per event: the session tree's totals as the prompt starts,
// each model call's usage added as its `UsageUpdate` arrives (the turn may
// book it only with the iteration's messages), and the context in use as
// the last call left it. After the turn the totals are read once more, for
// the usage the session's subagents booked meanwhile, which no event of
// this turn carries; the session row itself is read only when the events
// leave the current usage open (no model call, or a compaction replaced
// the conversation).
class PromptUsage {
 public:
  // Reads the tree's totals; unreadable totals show as none (zero counts,
  // no cost), as on a session's set-up.
  PromptUsage(const MethodContext& ctx, Connection& client, std::string session_id,
              std::shared_ptr<agents::Agent> agent, const acp_sdk::ClientConnection& connection);

  // A model call's usage (a `UsageUpdate` event): adds it and sends the
  // product's and the standard usage update.
  AcpResult<void> model_call(const conversation::ProviderUsage& call, const base::CancellationToken& token);
  // The turn replaced its conversation: the context in use is what the
  // store says.
  void conversation_replaced() { current_.reset(); }

  // After the turn: the updates with the totals read again, and the
  // session's current usage for the prompt's answer.
  AcpResult<conversation::Usage> turn_ended(const base::CancellationToken& token = {});

 private:
  AcpResult<std::size_t> context_limit(const base::CancellationToken& token);
  AcpResult<void> send(std::optional<std::int32_t> used, std::size_t limit);

  const MethodContext& ctx_;
  Connection& client_;
  std::string session_id_;
  std::shared_ptr<agents::Agent> agent_;
  acp_sdk::ClientConnection connection_;
  std::optional<session::SessionUsageTotals> totals_;
  std::optional<conversation::Usage> current_;
  std::optional<std::size_t> context_limit_;
};

}  // namespace nuvex::acp
