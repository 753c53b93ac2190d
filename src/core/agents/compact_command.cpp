// `/compact`: the session's conversation summarised on the user's request.

#include "core/agents/agent.hpp"
#include "core/agents/execute_commands.hpp"
#include "core/context_mgmt/compaction.hpp"

namespace nuvex::agents {

namespace {

// The summarising call against the session: added to its lifetime totals and
// usage ledger as a compaction, and the new conversation's size becomes the
// current context.
base::Result<void> record_compaction_usage(const session::SessionManager& sessions, std::string_view session_id,
                                           const conversation::ProviderUsage& usage, std::int32_t retained_tokens) {
  conversation::Usage current;
  current.total_tokens = retained_tokens;
  current.input_tokens = retained_tokens;
  conversation::MessageUsage call;
  call.input_tokens = usage.usage.input_tokens;
  call.output_tokens = usage.usage.output_tokens;
  call.total_tokens = usage.usage.total_tokens;
  call.cache_read_tokens = usage.usage.cache_read_input_tokens;
  call.cache_write_tokens = usage.usage.cache_write_input_tokens;
  call.cost = usage.cost;
  call.cost_source = usage.cost_source;
  call.is_compaction = true;
  const std::optional<std::string> model = usage.model.empty() ? std::nullopt : std::optional<std::string>(usage.model);
  return sessions.record_usage_metrics(session_id, std::nullopt, current, model, call, {});
}

}  // namespace

base::Result<conversation::Message> Agent::handle_compact_command(std::string_view session_id) {
  const auto current = NUVEX_TRY(get_provider());
  if (current->manages_own_context())
    return base::fail(context_management_unsupported_message("compact", current->get_name()));

  const auto& sessions = *config.session_manager;
  auto session = NUVEX_TRY(sessions.get_session(session_id, true, {}));
  if (!session.conversation) return base::fail("Session has no conversation");
  const auto model_config = NUVEX_TRY(model_config_for_session(session_id));

  auto compacted =
      NUVEX_TRY(context_mgmt::compact_messages(current, model_config, session_id, *session.conversation, true));
  NUVEX_TRY(sessions.replace_conversation(session_id, compacted.conversation, {}));
  NUVEX_TRY(record_compaction_usage(sessions, session_id, compacted.usage, compacted.retained_tokens));
  return user_only_assistant_text("Compaction complete");
}

}  // namespace nuvex::agents
