#include "acp/turn/permission.hpp"

#include <utility>
#include <variant>

#include "acp/send_error.hpp"
#include "acp/session_table.hpp"
#include "acp/tool_calls/conversion.hpp"
#include "acp_sdk/types/methods.hpp"
#include "base/log.hpp"

namespace nuvex::acp {

acp_sdk::PermissionOption permission_option(acp_sdk::PermissionOptionKind kind) {
  const std::string name = acp_sdk::to_json(kind).get<std::string>();
  return acp_sdk::PermissionOption{name, name, kind, std::nullopt};
}

std::vector<acp_sdk::PermissionOption> permission_options() {
  using Kind = acp_sdk::PermissionOptionKind;
  return {permission_option(Kind::AllowAlways), permission_option(Kind::AllowOnce), permission_option(Kind::RejectOnce),
          permission_option(Kind::RejectAlways)};
}

PermissionDecision permission_decision_from(const acp_sdk::RequestPermissionOutcome& outcome) {
  const auto* selected = std::get_if<acp_sdk::SelectedPermissionOutcome>(&outcome);
  if (!selected) return PermissionDecision::Cancel;
  const std::string& id = selected->option_id;
  if (id == "allow_always") return PermissionDecision::AllowAlways;
  if (id == "allow_once") return PermissionDecision::AllowOnce;
  if (id == "reject_always") return PermissionDecision::RejectAlways;
  if (id == "reject_once") return PermissionDecision::RejectOnce;
  return PermissionDecision::Cancel;
}

conversation::Permission permission_for(PermissionDecision decision) {
  switch (decision) {
    case PermissionDecision::AllowAlways: return conversation::Permission::AlwaysAllow;
    case PermissionDecision::AllowOnce: return conversation::Permission::AllowOnce;
    case PermissionDecision::RejectAlways: return conversation::Permission::AlwaysDeny;
    case PermissionDecision::RejectOnce: return conversation::Permission::DenyOnce;
    case PermissionDecision::Cancel: return conversation::Permission::Cancel;
  }
  return conversation::Permission::Cancel;
}

namespace {

std::string call_error_text(const jsonrpc::CallError& error) {
  const auto object = send_error(error);
  return base::to_compact(jsonrpc::to_json(object));
}

void submit_answer(const PermissionAnswerContext& context, const std::string& request_id,
                   conversation::Permission permission) {
  auto submitted = context.answers.deliver_confirmation(request_id, permission);
  if (submitted) return;
  base::log::error("failed to submit tool confirmation", {{"error", submitted.error().full_message()},
                                                          {"session_id", context.answers.session_id()},
                                                          {"request_id", request_id}});
  // The turn would wait for an answer that can never arrive.
  if (context.run_token) context.run_token->cancel();
}

}  // namespace

AcpResult<void> handle_tool_permission_request(const acp_sdk::ClientConnection& connection,
                                               const std::string& session_id, const PendingToolPermission& request,
                                               PermissionAnswerContext context) {
  acp_sdk::RequestPermissionRequest params{
      session_id,
      tool_calls::build_permission_tool_call_update(request.id, request.tool_name, request.arguments, request.prompt),
      permission_options(), std::nullopt};
  auto on_answer = [context = std::move(context), request_id = request.id](jsonrpc::Response answer) {
    auto read = acp_sdk::read_answer<acp_sdk::RequestPermissionResponse>(std::move(answer));
    conversation::Permission permission = conversation::Permission::Cancel;
    if (!read) {
      base::log::error("permission request failed", {{"error", call_error_text(read.error())}});
    } else {
      permission = permission_for(permission_decision_from(read->outcome));
    }
    submit_answer(context, request_id, permission);
  };
  return sent(connection.send_request(acp_sdk::client_method::kSessionRequestPermission, base::to_json_value(params),
                                      std::move(on_answer)));
}

AcpResult<void> resend_pending_tool_permissions(const acp_sdk::ClientConnection& connection,
                                                const turn::TurnAnswers& answers,
                                                const std::vector<PendingToolPermission>& pending,
                                                const std::optional<base::CancellationToken>& run_token) {
  for (const auto& permission : pending)
    NUVEX_TRY(handle_tool_permission_request(connection, answers.session_id(), permission,
                                             PermissionAnswerContext{answers, run_token}));
  return {};
}

}  // namespace nuvex::acp
