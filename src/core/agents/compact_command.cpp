// `/compact`: the session's conversation summarised on the user's request.

#include "core/agents/agent.hpp"
#include "core/agents/execute_commands.hpp"
#include "core/context_management/compaction.hpp"

namespace nuvex::agents {

base::Result<conversation::Message> Agent::handle_compact_command(std::string_view session_id) {
  const auto current = NUVEX_TRY(get_provider());
  if (current->manages_own_context())
    return base::fail(context_management_unsupported_message("compact", current->get_name()));

  const auto& sessions = *config.session_manager;
  auto session = NUVEX_TRY(sessions.get_session(session_id, true, {}));
  if (!session.conversation) return base::fail("Session has no conversation");
  const auto model_config = NUVEX_TRY(model_config_for_session(session_id));

  auto compacted =
      NUVEX_TRY(context_management::compact_messages(current, model_config, session_id, *session.conversation, true));
  NUVEX_TRY(sessions.replace_conversation(session_id, compacted.conversation, {}));
  // The summarising call is booked as a compaction; the new conversation's
  // size becomes the session's current context.
  NUVEX_TRY(update_session_metrics(session_id, std::nullopt, compacted.usage, compacted.retained_tokens));
  return user_only_assistant_text("Compaction complete");
}

}  // namespace nuvex::agents
