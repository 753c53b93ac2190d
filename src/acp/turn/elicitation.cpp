#include "acp/turn/elicitation.hpp"

#include <utility>

#include "acp/session_table.hpp"
#include "acp_sdk/errors.hpp"
#include "acp_sdk/types/elicitation.hpp"
#include "acp_sdk/types/methods.hpp"
#include "base/log.hpp"
#include "core/elicitation/elicitation.hpp"

namespace nuvex::acp {

using action_required::ElicitationOutcome;
using base::Json;

namespace elicitation {

base::Result<void> complete_elicitation_with_generated_message(const turn::TurnAnswers& answers,
                                                               const std::string& request_id,
                                                               ElicitationOutcome outcome) {
  return answers.deliver_elicitation(nuvex::elicitation::generated_elicitation_response_message(request_id, outcome));
}

}  // namespace elicitation

std::optional<CreateElicitationResponseMessage> read_elicitation_reply(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto action = reply.find("action");
  if (action == reply.end() || !action->is_string()) return std::nullopt;
  CreateElicitationResponseMessage out{action->get<std::string>(), std::nullopt};
  if (auto content = reply.find("content"); content != reply.end() && !content->is_null()) out.content = *content;
  return out;
}

ElicitationOutcome elicitation_response_from_acp(CreateElicitationResponseMessage reply) {
  if (reply.action == "accept") {
    if (reply.content && reply.content->is_object()) return ElicitationOutcome::accept(std::move(*reply.content));
    return ElicitationOutcome::accept(Json::object());
  }
  if (reply.action == "decline") return ElicitationOutcome::decline();
  if (reply.action == "cancel") return ElicitationOutcome::cancel();
  base::log::warn("Unsupported ACP elicitation action", {{"action", reply.action}});
  return ElicitationOutcome::cancel();
}

void record_acp_elicitation_response(const turn::TurnAnswers& answers, const std::string& request_id,
                                     ElicitationOutcome outcome) {
  auto recorded = elicitation::complete_elicitation_with_generated_message(answers, request_id, std::move(outcome));
  if (!recorded)
    base::log::warn(
        "Failed to record ACP elicitation response",
        {{"error", recorded.error().full_message()}, {"session_id", answers.session_id()}, {"request_id", request_id}});
}

AcpResult<void> handle_form_elicitation(Connection& client, const acp_sdk::ClientConnection& connection,
                                        const std::string& session_id, const turn::TurnAnswers& answers,
                                        const conversation::ElicitationRequestAction& question) {
  if (!client.client_form_elicitation()) {
    base::log::warn("ACP client does not support form elicitation",
                    {{"session_id", session_id}, {"request_id", question.id}});
    record_acp_elicitation_response(answers, question.id, ElicitationOutcome::cancel());
    return {};
  }
  const auto& schema = question.requested_schema;
  if (schema.is_object() && schema.contains("url") && schema["url"].is_string()) {
    base::log::warn("ACP URL elicitation is not supported", {{"session_id", session_id}, {"request_id", question.id}});
    record_acp_elicitation_response(answers, question.id, ElicitationOutcome::cancel());
    return {};
  }
  return send_form_elicitation(connection, session_id, answers, question);
}

AcpResult<void> send_form_elicitation(const acp_sdk::ClientConnection& connection, const std::string& session_id,
                                      const turn::TurnAnswers& answers,
                                      const conversation::ElicitationRequestAction& question) {
  auto schema = base::read_json_value<acp_sdk::ElicitationSchema>(question.requested_schema);
  if (!schema) {
    record_acp_elicitation_response(answers, question.id, ElicitationOutcome::cancel());
    return std::unexpected(
        acp_sdk::internal_error(Json("Failed to parse ACP elicitation schema: " + schema.error().message())));
  }
  acp_sdk::CreateElicitationRequest request{question.message, acp_sdk::ElicitationFormMode{std::move(*schema)},
                                            acp_sdk::ElicitationSessionScope{session_id, std::nullopt}, std::nullopt};
  auto sent = connection.send_request(
      acp_sdk::client_method::kElicitationCreate, base::to_json_value(request),
      [answers, session_id, request_id = question.id](jsonrpc::Response answer) {
        ElicitationOutcome outcome = ElicitationOutcome::cancel();
        if (!answer) {
          base::log::warn(
              "ACP elicitation request failed",
              {{"error", answer.error().detail.empty() ? answer.error().remote.message : answer.error().detail},
               {"session_id", session_id},
               {"request_id", request_id}});
        } else if (auto reply = read_elicitation_reply(*answer)) {
          outcome = elicitation_response_from_acp(std::move(*reply));
        } else {
          base::log::warn(
              "ACP elicitation request failed",
              {{"error", "the reply does not read"}, {"session_id", session_id}, {"request_id", request_id}});
        }
        record_acp_elicitation_response(answers, request_id, std::move(outcome));
      });
  if (!sent) {
    record_acp_elicitation_response(answers, question.id, ElicitationOutcome::cancel());
    return std::unexpected(acp_sdk::internal_error(
        Json(sent.error().detail.empty() ? std::string("connection closed") : sent.error().detail)));
  }
  return {};
}

}  // namespace nuvex::acp
