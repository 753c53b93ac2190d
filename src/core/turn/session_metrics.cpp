// Booking a model call's usage and cost against its session.

#include <span>
#include <string_view>
#include <tuple>

#include "core/agents/agent.hpp"
#include "core/turn/persistence.hpp"
#include "core/turn/session_metrics.hpp"
#include "providers/canonical_cost.hpp"

namespace nuvex::turn {

base::Result<conversation::ProviderUsage> update_session_metrics(const agents::Agent& agent,
                                                                 std::string_view session_id,
                                                                 const std::optional<std::string>& schedule_id,
                                                                 const conversation::ProviderUsage& usage,
                                                                 std::optional<std::int32_t> compaction_count,
                                                                 const base::CancellationToken& token) {
  const auto session = NUVEX_TRY(agent.sessions()->get_session_record(session_id, token));
  return update_session_metrics(agent, session, schedule_id, usage, compaction_count, token);
}

PricedUsage price_session_usage(const session::Session& session, const std::optional<std::string>& schedule_id,
                                const conversation::ProviderUsage& usage,
                                std::optional<std::int32_t> compaction_count) {
  conversation::ProviderUsage priced = usage;
  std::tie(priced.cost, priced.cost_source) = providers::canonical_cost::resolve_usage_cost(
      session.provider_name ? std::optional<std::string_view>(*session.provider_name) : std::nullopt, usage);

  // After a compaction the session's context is the conversation it kept, not
  // what the summary call consumed.
  conversation::Usage current = usage.usage;
  if (compaction_count) {
    current = conversation::Usage{.input_tokens = compaction_count,
                                  .output_tokens = std::nullopt,
                                  .total_tokens = compaction_count,
                                  .cache_read_input_tokens = std::nullopt,
                                  .cache_write_input_tokens = std::nullopt};
  }

  conversation::MessageUsage call = message_usage_of(usage);
  call.cost = priced.cost;
  call.cost_source = priced.cost_source;
  call.is_compaction = compaction_count.has_value();

  return {std::move(priced), session::UsageBooking{schedule_id, current, usage.model, std::move(call)}};
}

base::Result<conversation::ProviderUsage> update_session_metrics(const agents::Agent& agent,
                                                                 const session::Session& session,
                                                                 const std::optional<std::string>& schedule_id,
                                                                 const conversation::ProviderUsage& usage,
                                                                 std::optional<std::int32_t> compaction_count,
                                                                 const base::CancellationToken& token) {
  auto [priced, booking] = price_session_usage(session, schedule_id, usage, compaction_count);
  NUVEX_TRY(agent.sessions()->record_usage_and_add_messages(session.id, std::span(&booking, 1), {}, token));
  return priced;
}

}  // namespace nuvex::turn
