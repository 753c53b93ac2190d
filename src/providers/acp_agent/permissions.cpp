#include "providers/acp_agent/permissions.hpp"

#include <initializer_list>

namespace nuvex::providers::acp_agent {

PermissionDecision decision_from(conversation::Permission permission) {
  switch (permission) {
    case conversation::Permission::AlwaysAllow: return PermissionDecision::AllowAlways;
    case conversation::Permission::AllowOnce: return PermissionDecision::AllowOnce;
    case conversation::Permission::AlwaysDeny: return PermissionDecision::RejectAlways;
    case conversation::Permission::DenyOnce: return PermissionDecision::RejectOnce;
    case conversation::Permission::Cancel: return PermissionDecision::Cancel;
  }
  return PermissionDecision::Cancel;
}

bool is_refusal(PermissionDecision decision) {
  return decision == PermissionDecision::RejectAlways || decision == PermissionDecision::RejectOnce ||
         decision == PermissionDecision::Cancel;
}

conversation::Message build_action_required_message(const acp_sdk::RequestPermissionRequest& request) {
  const auto& call = request.tool_call;
  conversation::ToolConfirmationAction action{.id = call.tool_call_id,
                                              .tool_name = call.title.value_or("Tool"),
                                              .arguments = base::Json::object(),
                                              .prompt = std::nullopt};
  if (call.raw_input && call.raw_input->is_object()) action.arguments = *call.raw_input;
  if (call.content) {
    for (const auto& item : *call.content) {
      const auto* block = std::get_if<acp_sdk::ToolCallContentBlock>(&item);
      if (!block) continue;
      if (const auto* text = std::get_if<acp_sdk::TextContent>(&block->content)) {
        action.prompt = text->text;
        break;
      }
    }
  }
  return conversation::Message::assistant()
      .with_content(conversation::ActionRequired{std::move(action)})
      .with_metadata(conversation::MessageMetadata::user_only());
}

acp_sdk::RequestPermissionResponse map_permission_response(const acp_sdk::RequestPermissionRequest& request,
                                                           PermissionDecision decision) {
  using Kind = acp_sdk::PermissionOptionKind;
  const auto pick = [&](std::initializer_list<Kind> kinds) -> const acp_sdk::PermissionOption* {
    for (const Kind kind : kinds)
      for (const auto& option : request.options)
        if (option.kind == kind) return &option;
    return nullptr;
  };
  const acp_sdk::PermissionOption* chosen = nullptr;
  switch (decision) {
    case PermissionDecision::AllowAlways: chosen = pick({Kind::AllowAlways, Kind::AllowOnce}); break;
    case PermissionDecision::AllowOnce: chosen = pick({Kind::AllowOnce}); break;
    case PermissionDecision::RejectAlways: chosen = pick({Kind::RejectAlways, Kind::RejectOnce}); break;
    case PermissionDecision::RejectOnce: chosen = pick({Kind::RejectOnce, Kind::RejectAlways}); break;
    case PermissionDecision::Cancel: break;
  }
  if (!chosen) return {acp_sdk::PermissionCancelled{}, std::nullopt};
  return {acp_sdk::SelectedPermissionOutcome{chosen->option_id, std::nullopt}, std::nullopt};
}

}  // namespace nuvex::providers::acp_agent
