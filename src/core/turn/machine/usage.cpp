#include "core/turn/machine/usage.hpp"

#include <ranges>

#include "core/context_management/context_tokens.hpp"
#include "core/turn/persistence.hpp"
#include "core/turn/session_metrics.hpp"

namespace nuvex::turn::machine::usage {

namespace {

// The usage an effect carries for pricing: an ordinary call's, or a
// compacted conversation's when it has one.
conversation::ProviderUsage* usage_of(NuvexEffect& effect) {
  if (auto* usage = std::get_if<UsageEffect>(&effect.value)) return &usage->usage;
  if (auto* compacted = std::get_if<CompactedConversation>(&effect.value); compacted && compacted->usage)
    return &*compacted->usage;
  return nullptr;
}

// The message of an Append that may carry a reply's usage.
conversation::Message* reply_message(NuvexEffect& effect) {
  auto* conversation_effect = std::get_if<agent_engine::ConversationEffect>(&effect.value);
  if (!conversation_effect) return nullptr;
  auto* append = std::get_if<agent_engine::ConversationEffect::Append>(&conversation_effect->value);
  if (!append) return nullptr;
  auto& message = append->message;
  if (message.role != conversation::Role::Assistant || message.error_kind()) return nullptr;
  return &message;
}

}  // namespace

conversation::MessageUsage message_usage(const conversation::ProviderUsage& usage, bool compaction) {
  auto record = turn::message_usage_of(usage);
  record.is_compaction = compaction;
  return record;
}

void enrich(const session::Session& session, std::vector<NuvexEffect>& effects) {
  for (auto& effect : effects) {
    auto* usage = usage_of(effect);
    if (!usage) continue;
    // The classic loop's pricing, so both engines book the same cost.
    *usage = turn::price_session_usage(session, session.schedule_id, *usage, std::nullopt).usage;
    if (!std::holds_alternative<UsageEffect>(effect.value)) continue;
    for (auto& candidate : effects | std::views::reverse) {
      if (auto* message = reply_message(candidate)) {
        message->metadata.usage = message_usage(*usage, false);
        break;
      }
    }
  }
}

session::UsageBooking booking(const session::Session& session, const conversation::ProviderUsage& usage,
                              bool compaction) {
  return {session.schedule_id, usage.usage, usage.model, message_usage(usage, compaction)};
}

base::Result<void> record(const session::SessionManager& sessions, const session::Session& session,
                          const conversation::ProviderUsage& usage, bool compaction,
                          const base::CancellationToken& token) {
  const auto booked = booking(session, usage, compaction);
  return sessions.record_usage_metrics(session.id, booked.schedule_id, booked.current, booked.model, booked.call,
                                       token);
}

base::Result<conversation::Usage> estimate_context(std::span<const conversation::Message> messages) {
  const auto tokens = NUVEX_TRY(context_management::count_context_tokens(messages));
  return conversation::Usage{.input_tokens = tokens,
                             .output_tokens = std::nullopt,
                             .total_tokens = tokens,
                             .cache_read_input_tokens = std::nullopt,
                             .cache_write_input_tokens = std::nullopt};
}

}  // namespace nuvex::turn::machine::usage
