#include "core/elicitation/elicitation.hpp"

#include <utility>

namespace nuvex::elicitation {

using action_required::ElicitationOutcome;
using conversation::ElicitationAction;

namespace {

ElicitationAction action_of(ElicitationOutcome::Kind kind) {
  switch (kind) {
    case ElicitationOutcome::Kind::Accept: return ElicitationAction::Accept;
    case ElicitationOutcome::Kind::Decline: return ElicitationAction::Decline;
    case ElicitationOutcome::Kind::Cancel: return ElicitationAction::Cancel;
  }
  return ElicitationAction::Cancel;
}

}  // namespace

conversation::Message generated_elicitation_response_message(const std::string& request_id,
                                                             const ElicitationOutcome& outcome) {
  conversation::ElicitationResponseAction response{
      request_id, outcome.kind == ElicitationOutcome::Kind::Accept ? outcome.content : base::Json::object(),
      action_of(outcome.kind)};
  conversation::Message message =
      conversation::Message::user().with_generated_id().with_content(conversation::ActionRequired{std::move(response)});
  message.metadata.user_visible = false;
  message.metadata.agent_visible = true;
  return message;
}

}  // namespace nuvex::elicitation
