#include "core/state_machine/command_answer.hpp"

#include <utility>

namespace nuvex::state_machine {

using conversation::Message;

Message user_only(Message message) {
  message.metadata.user_visible = true;
  message.metadata.agent_visible = false;
  return message;
}

Message agent_only(Message message) {
  message.metadata.user_visible = false;
  message.metadata.agent_visible = true;
  return message;
}

base::Result<Message> command_kickoff(const conversation::Conversation& conversation, std::string_view no_kickoff) {
  auto turn = NUVEX_TRY(agent_engine::operation::messages_since_kickoff(conversation));
  if (turn.empty()) return base::fail(std::string(no_kickoff));
  if (!turn.front().id) return base::fail(std::string(KICKOFF_WITHOUT_ID));
  return std::move(turn.front());
}

NuvexEffect hide_command_from_model(const Message& kickoff) {
  return agent_engine::ConversationEffect::Visibility{*kickoff.id, true, false};
}

NuvexStepResult text_answer(const Message& kickoff, std::string_view text, const agent_engine::Emitter& emitter) {
  emitter.message(user_only(kickoff));
  Message shown = emitter.message(user_only(Message::assistant().with_text(text)));
  NuvexStepResult answer;
  answer.effects.push_back(hide_command_from_model(kickoff));
  answer.effects.push_back(agent_engine::ConversationEffect::append(std::move(shown)));
  answer.done = true;
  return answer;
}

}  // namespace nuvex::state_machine
