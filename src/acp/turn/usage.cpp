#include "acp/turn/usage.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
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

namespace {

// `total + add` held in a 32-bit count, like the store's totals.
std::int32_t added(std::int32_t total, std::optional<std::int32_t> add) {
  const std::int64_t sum = std::int64_t{total} + add.value_or(0);
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

PromptUsage::PromptUsage(const MethodContext& ctx, Connection& client, std::string session_id,
                         std::shared_ptr<agents::Agent> agent, const acp_sdk::ClientConnection& connection)
    : ctx_(ctx), client_(client), session_id_(std::move(session_id)), agent_(std::move(agent)),
      connection_(connection) {
  if (auto totals = ctx_.session_manager->get_session_usage_totals(session_id_, {})) totals_ = *totals;
}

AcpResult<std::size_t> PromptUsage::context_limit(const base::CancellationToken& token) {
  if (context_limit_) return *context_limit_;
  auto provider = NUVEX_TRY(internal_err_ctx(agent_->get_provider(), "Failed to resolve session provider"));
  std::string model = agent_->model_name();
  if (model.empty()) {
    // A provider set up without naming its model: the session says.
    auto session = NUVEX_TRY(internal_err_ctx(ctx_.session_manager->get_session_record(session_id_, token),
                                              "Failed to load session"));
    if (!session.model_config) return std::unexpected(internal_error_with_data("Session has no model"));
    model = session.model_config->model_name;
  }
  context_limit_ = NUVEX_TRY(internal_err_ctx(context_limit::get_context_limit(*provider, model, token),
                                              "Failed to resolve context limit"));
  return *context_limit_;
}

AcpResult<void> PromptUsage::send(std::optional<std::int32_t> used, std::size_t limit) {
  auto updates = response_builder::build_usage_updates(session_id_, used, totals_, limit);
  if (client_.custom_notifications()) {
    auto outgoing = updates.nuvex.to_notification();
    NUVEX_TRY(sent(connection_.notify(outgoing.method, std::move(outgoing.params))));
  }
  return sent(connection_.session_update(updates.standard));
}

AcpResult<void> PromptUsage::model_call(const conversation::ProviderUsage& call, const base::CancellationToken& token) {
  // What the store adds for an ordinary call: its counts to the session's
  // totals, and its cost when it has one.
  current_ = call.usage;
  if (totals_) {
    totals_->input_tokens = added(totals_->input_tokens, call.usage.input_tokens);
    totals_->output_tokens = added(totals_->output_tokens, call.usage.output_tokens);
    totals_->total_tokens = added(totals_->total_tokens, call.usage.total_tokens);
    totals_->cache_read_tokens = added(totals_->cache_read_tokens, call.usage.cache_read_input_tokens);
    totals_->cache_write_tokens = added(totals_->cache_write_tokens, call.usage.cache_write_input_tokens);
    if (call.cost) totals_->total_cost = totals_->total_cost.value_or(0.0) + *call.cost;
  }
  const auto limit = NUVEX_TRY(context_limit(token));
  return send(current_->total_tokens, limit);
}

AcpResult<conversation::Usage> PromptUsage::turn_ended(const base::CancellationToken& token) {
  if (!current_) {
    auto read = NUVEX_TRY(internal_err_ctx(ctx_.session_manager->get_session_with_usage_totals(session_id_, token),
                                           "Failed to load session"));
    current_ = read.session.usage;
    totals_ = std::move(read.usage_totals);
  } else if (auto totals = ctx_.session_manager->get_session_usage_totals(session_id_, token)) {
    totals_ = *totals;
  } else {
    totals_.reset();
  }
  const auto limit = NUVEX_TRY(context_limit(token));
  NUVEX_TRY(send(current_->total_tokens, limit));
  return *current_;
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
