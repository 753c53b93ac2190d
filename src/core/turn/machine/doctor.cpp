#include "core/turn/machine/doctor.hpp"

#include <utility>

#include "core/turn/execute_commands.hpp"
#include "core/turn/machine/command_answer.hpp"

namespace nuvex::turn::machine {

using agent_engine::ConversationEffect;

DoctorOperation::Result DoctorOperation::run_command(std::string_view command, std::string_view,
                                                     const session::Session& session,
                                                     const conversation::Conversation& conversation,
                                                     agent_engine::Emitter& emitter) {
  if (command != "doctor") return NuvexOperationResult();
  const auto kickoff = NUVEX_TRY(command_kickoff(conversation, DOCTOR_NO_KICKOFF));
  // Only the provider check fails here; its failure is what the user is
  // told, not an error of the step.
  auto built = turn::doctor::run(*agent_, session.id);
  conversation::Message reply =
      built ? std::move(*built) : conversation::Message::assistant().with_text(built.error().message());
  if (reply.role == conversation::Role::Assistant)
    return NuvexOperationResult(answer_command(kickoff, std::move(reply), emitter));

  // The report stands in for the command, for the model alone; the turn goes
  // on to the model.
  reply.metadata.user_visible = false;
  reply.metadata.agent_visible = true;
  NuvexStepResult answer;
  answer.effects.push_back(hide_from_model(kickoff));
  answer.effects.push_back(ConversationEffect::append(std::move(reply)));
  return NuvexOperationResult(std::move(answer));
}

}  // namespace nuvex::turn::machine
