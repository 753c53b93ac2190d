#include "core/turn/machine/command_answer.hpp"

#include <string>
#include <utility>

#include "core/turn/execute_commands.hpp"

namespace nuvex::turn::machine {

using agent_engine::ConversationEffect;
using conversation::Message;

base::Result<Message> command_kickoff(const conversation::Conversation& conversation, std::string_view no_kickoff) {
  auto turn = NUVEX_TRY(agent_engine::operation::messages_since_kickoff(conversation));
  if (turn.empty()) return base::fail(std::string(no_kickoff));
  if (!turn.front().id) return base::fail(std::string(COMMAND_WITHOUT_ID));
  return std::move(turn.front());
}

NuvexEffect hide_from_model(const Message& message) {
  return ConversationEffect::Visibility{message.id.value_or(std::string()), true, false};
}

NuvexStepResult answer_command(const Message& kickoff, Message reply, const agent_engine::Emitter& emitter) {
  emitter.message(user_only(kickoff));
  NuvexStepResult answer;
  answer.effects.push_back(hide_from_model(kickoff));
  answer.effects.push_back(ConversationEffect::append(emitter.message(std::move(reply))));
  answer.done = true;
  return answer;
}

NuvexStepResult answer_command_with_text(const Message& kickoff, std::string_view text,
                                         const agent_engine::Emitter& emitter) {
  return answer_command(kickoff, turn::user_only_assistant_text(text), emitter);
}

}  // namespace nuvex::turn::machine
