#include "core/hooks/hook_context.hpp"

#include <array>

namespace nuvex::hooks {

std::string_view to_string(HookEvent event) {
  static constexpr std::array<std::string_view, kHookEventCount> kNames = {
      "PreToolUse",    "PreToolUseResult",     "PostToolUse",         "PostToolUseFailure",
      "SessionStart",  "SessionEnd",           "UserPromptSubmit",    "BeforeReadFile",
      "AfterFileEdit", "BeforeShellExecution", "AfterShellExecution", "Stop"};
  return kNames[static_cast<std::size_t>(event)];
}

HookContext HookContext::with_tool(std::string name, std::optional<Json> input) && {
  tool_name = std::move(name);
  tool_input = std::move(input);
  matcher_context = tool_name;
  return std::move(*this);
}

HookContext HookContext::with_tool_call_id(std::string id) && {
  tool_call_id = std::move(id);
  return std::move(*this);
}

HookContext HookContext::with_message(std::string text) && {
  if (!matcher_context) matcher_context = text;
  message = std::move(text);
  return std::move(*this);
}

HookContext HookContext::with_pre_tool_use_outcome(const HookChainOutcome& outcome) && {
  decision = outcome.blocked ? "deny" : "allow";
  policy_evaluated = outcome.policy_evaluated;
  if (outcome.blocked) {
    blocked_by = outcome.blocked->hook_name;
    reason = outcome.blocked->reason;
  }
  if (auto why = outcome.cause()) cause = std::string(to_string(*why));
  return std::move(*this);
}

Json to_json(const HookContext& c) {
  Json out = Json::object();
  out["event"] = to_string(c.event);
  out["session_id"] = c.session_id;
  auto put = [&out](const char* key, const auto& value) {
    if (value) out[key] = *value;
  };
  out["matcher_context"] = c.matcher_context ? Json(*c.matcher_context) : Json(nullptr);
  put("tool_call_id", c.tool_call_id);
  put("tool_name", c.tool_name);
  put("tool_input", c.tool_input);
  put("tool_output", c.tool_output);
  put("message", c.message);
  put("last_assistant_message", c.last_assistant_message);
  put("working_dir", c.working_dir);
  put("decision", c.decision);
  put("policy_evaluated", c.policy_evaluated);
  put("blocked_by", c.blocked_by);
  put("reason", c.reason);
  put("cause", c.cause);
  return out;
}

}  // namespace nuvex::hooks
