#include "core/agents/session_reset.hpp"

#include "core/agents/agent.hpp"
#include "core/session/session_manager.hpp"

namespace nuvex::agents {

base::Result<void> clear_conversation(Agent& agent, const std::string& session_id) {
  const auto& sessions = *agent.sessions();
  if (auto replaced = sessions.replace_conversation(session_id, conversation::Conversation{}, {}); !replaced)
    return std::unexpected(std::move(replaced).error().context("Failed to clear session"));
  conversation::Usage cleared;
  cleared.total_tokens = 0;
  cleared.input_tokens = 0;
  cleared.output_tokens = 0;
  if (auto reset = sessions.update(session_id).usage(cleared).apply({}); !reset)
    return std::unexpected(std::move(reset).error().context("Failed to reset token counts"));
  return {};
}

base::Result<std::string> start_successor_session(Agent& agent, const std::string& session_id, std::string_view name) {
  const auto& sessions = *agent.sessions();
  const auto old = NUVEX_TRY(sessions.get_session(session_id, false, {}));
  auto created = NUVEX_TRY(sessions.create_session(old.working_dir, name, old.session_type, agent.nuvex_mode(), {}));
  auto update = sessions.update(created.id).recipe(old.recipe).user_recipe_values(old.user_recipe_values);
  if (old.provider_name) update = std::move(update).provider_name(*old.provider_name);
  if (old.model_config) update = std::move(update).model_config(*old.model_config);
  if (old.project_id) update = std::move(update).project_id(old.project_id);
  NUVEX_TRY(std::move(update).apply({}));
  NUVEX_TRY(agent.persist_extension_state(created.id));
  return created.id;
}

base::Result<void> add_conversation_messages(Agent& agent, const std::string& session_id,
                                             std::span<const conversation::Message> messages) {
  if (messages.empty()) return {};
  return agent.sessions()->add_messages(session_id, messages, {});
}

}  // namespace nuvex::agents
