#pragma once

// A form question of an MCP server relayed to the ACP client
// (`elicitation/create`) and the client's answer handed in through the
// asking turn's answer port, so the tool call waiting for it goes on. Only
// forms are relayed: a URL question, or a client that cannot show forms, is
// answered "cancel" at once, so the tool never waits for an answer that
// cannot come. The forwarding of a turn and a live delegation call
// `handle_form_elicitation`.

#include <memory>
#include <optional>
#include <string>

#include "acp/session_table.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/action_required/action_required_manager.hpp"
#include "core/turn/turn_handle.hpp"

namespace nuvex::acp {

namespace elicitation {

// Records the answer: the generated user message that holds it is stored
// with the session, then the answer goes to the waiting tool call. Fails
// when the request is unknown, another session's, answered already or no
// longer waited for, or when the message cannot be stored (the request then
// stays open for another answer).
base::Result<void> complete_elicitation_with_generated_message(const turn::TurnAnswers& answers,
                                                               const std::string& request_id,
                                                               action_required::ElicitationOutcome outcome);

}  // namespace elicitation

// The client's reply to `elicitation/create` as it came: any action text,
// and the form's content for "accept".
struct CreateElicitationResponseMessage {
  std::string action;
  std::optional<base::Json> content;
};
// None when the reply is not an object with a text "action".
std::optional<CreateElicitationResponseMessage> read_elicitation_reply(const base::Json& reply);

// accept (content, or {} without one), decline, cancel; any other action is
// logged and taken as cancel.
action_required::ElicitationOutcome elicitation_response_from_acp(CreateElicitationResponseMessage reply);

// Records `outcome`; a failure is logged only.
void record_acp_elicitation_response(const turn::TurnAnswers& answers, const std::string& request_id,
                                     action_required::ElicitationOutcome outcome);

// Relays a tool's form question to the client, or answers it "cancel" at
// once when the client shows no forms or the question wants a URL. Does
// not wait for the user: the answer is recorded when it comes.
AcpResult<void> handle_form_elicitation(Connection& client, const acp_sdk::ClientConnection& connection,
                                        const std::string& session_id, const turn::TurnAnswers& answers,
                                        const conversation::ElicitationRequestAction& question);

AcpResult<void> send_form_elicitation(const acp_sdk::ClientConnection& connection, const std::string& session_id,
                                      const turn::TurnAnswers& answers,
                                      const conversation::ElicitationRequestAction& question);

}  // namespace nuvex::acp
