// `/compact`: the session's conversation summarised on the user's request.

#include "core/agents/agent.hpp"
#include "core/context_management/compaction.hpp"
#include "core/context_management/compaction_notices.hpp"
#include "core/turn/execute_commands.hpp"
#include "core/turn/session_metrics.hpp"

namespace nuvex::turn {

base::Result<conversation::Message> handle_compact_command(agents::Agent& agent, std::string_view session_id) {
  const auto current = NUVEX_TRY(agent.get_provider());
  if (current->manages_own_context())
    return base::fail(context_management_unsupported_message("compact", current->get_name()));

  const auto& sessions = *agent.sessions();
  auto session = NUVEX_TRY(sessions.get_session(session_id, true, {}));
  if (!session.conversation) return base::fail("Session has no conversation");
  const auto model_config = NUVEX_TRY(agent.model_config_for_session(session_id));

  auto compacted =
      NUVEX_TRY(context_management::compact_messages(current, model_config, session_id, *session.conversation, true));
  NUVEX_TRY(sessions.replace_conversation(session_id, compacted.conversation, {}));
  // The summarising call is booked as a compaction; the new conversation's
  // size becomes the session's current context.
  NUVEX_TRY(update_session_metrics(agent, session_id, std::nullopt, compacted.usage, compacted.retained_tokens));
  return user_only_assistant_text(context_management::kCompactionCompleteText);
}

}  // namespace nuvex::turn
