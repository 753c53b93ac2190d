#include "acp/turn/usage.hpp"

#include <utility>

#include "acp/response_builder.hpp"
#include "acp/send_error.hpp"
#include "acp/session_table.hpp"
#include "core/context_limit/context_limit.hpp"
#include "protocol_types/custom_notifications.hpp"

namespace nuvex::acp {

namespace {

base::Expected<void, jsonrpc::ErrorObject> send_status(const acp_sdk::ClientConnection& connection,
                                                       const std::string& session_id,
                                                       protocol_types::StatusMessage::Kind kind, std::string message) {
  protocol_types::NuvexSessionNotification notification{
      session_id, protocol_types::StatusMessageUpdate{protocol_types::StatusMessage{kind, std::move(message)}}};
  auto outgoing = notification.to_notification();
  return sent(connection.notify(outgoing.method, std::move(outgoing.params)));
}

}  // namespace

base::Expected<void, jsonrpc::ErrorObject> send_status_message_update(
    const acp_sdk::ClientConnection& connection, bool custom_notifications, const std::string& session_id,
    const conversation::SystemNotificationContent& notification) {
  using Type = conversation::SystemNotificationType;
  if (notification.notification_type == Type::CreditsExhausted || !custom_notifications) return {};
  const auto kind = notification.notification_type == Type::InlineMessage
                        ? protocol_types::StatusMessage::Kind::Notice
                        : protocol_types::StatusMessage::Kind::Progress;
  return send_status(connection, session_id, kind, notification.msg);
}

base::Expected<void, jsonrpc::ErrorObject> send_progress_message_update(const acp_sdk::ClientConnection& connection,
                                                                        bool custom_notifications,
                                                                        const std::string& session_id,
                                                                        std::string_view text) {
  if (!custom_notifications) return {};
  return send_status(connection, session_id, protocol_types::StatusMessage::Kind::Progress, std::string(text));
}

AcpResult<session::Session> send_session_usage_updates(const MethodContext& ctx, Connection& client,
                                                       const std::string& session_id,
                                                       const std::shared_ptr<agents::Agent>& agent,
                                                       const acp_sdk::ClientConnection& connection,
                                                       std::optional<std::size_t>& context_limit_cache,
                                                       const base::CancellationToken& token) {
  // Totals that cannot be read come back absent: zero counts, no cost.
  auto read = NUVEX_TRY(internal_err_ctx(ctx.session_manager->get_session_with_usage_totals(session_id, token),
                                         "Failed to load session"));
  if (!context_limit_cache) {
    auto provider = NUVEX_TRY(internal_err_ctx(agent->get_provider(), "Failed to resolve session provider"));
    if (!read.session.model_config) return std::unexpected(internal_error_with_data("Session has no model"));
    context_limit_cache = NUVEX_TRY(
        internal_err_ctx(context_limit::get_context_limit(*provider, read.session.model_config->model_name, token),
                         "Failed to resolve context limit"));
  }
  auto updates = response_builder::build_usage_updates(read.session, read.usage_totals, *context_limit_cache);
  if (client.custom_notifications()) {
    auto outgoing = updates.nuvex.to_notification();
    NUVEX_TRY(sent(connection.notify(outgoing.method, std::move(outgoing.params))));
  }
  NUVEX_TRY(sent(connection.session_update(updates.standard)));
  return std::move(read.session);
}

protocol_types::MessageUsageData message_usage_data(const conversation::MessageUsage& usage) {
  protocol_types::MessageUsageData out;
  out.input_tokens = usage.input_tokens;
  out.output_tokens = usage.output_tokens;
  out.total_tokens = usage.total_tokens;
  out.cache_read_tokens = usage.cache_read_tokens;
  out.cache_write_tokens = usage.cache_write_tokens;
  out.cost = usage.cost;
  if (usage.cost_source)
    out.cost_source = *usage.cost_source == conversation::CostSource::Estimated
                          ? protocol_types::CostSourceData::Estimated
                          : protocol_types::CostSourceData::ProviderReported;
  out.elapsed_ms = usage.elapsed_ms;
  out.time_to_first_token_ms = usage.time_to_first_token_ms;
  out.is_compaction = usage.is_compaction;
  return out;
}

}  // namespace nuvex::acp
