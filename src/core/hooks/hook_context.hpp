#pragma once

// The events plugin hooks attach to, and the JSON payload a hook run gets.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "core/hooks/hook_outcome.hpp"

namespace nuvex::hooks {

using base::Json;

// In their fixed order; the numbering is part of the payload's contract.
enum class HookEvent {
  PreToolUse,
  PreToolUseResult,
  PostToolUse,
  PostToolUseFailure,
  SessionStart,
  SessionEnd,
  UserPromptSubmit,
  BeforeReadFile,
  AfterFileEdit,
  BeforeShellExecution,
  AfterShellExecution,
  Stop,
};

inline constexpr std::size_t kHookEventCount = 12;

// The variant name: "PreToolUse", "AfterFileEdit", ...
std::string_view to_string(HookEvent event);

// The payload of one hook run. Absent fields are left out of the JSON.
struct HookContext {
  HookContext(HookEvent event, std::string session_id) : event(event), session_id(std::move(session_id)) {}

  HookEvent event;
  std::string session_id;
  std::optional<std::string> matcher_context;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  std::optional<Json> tool_input;
  std::optional<Json> tool_output;
  std::optional<std::string> message;
  std::optional<std::string> last_assistant_message;
  std::optional<std::string> working_dir;
  // The PreToolUse chain's verdict, for PreToolUseResult hooks.
  std::optional<std::string> decision;  // "allow" or "deny"
  std::optional<bool> policy_evaluated;
  std::optional<std::string> blocked_by;
  std::optional<std::string> reason;
  // Only in the PreToolUseResult payload: "policy_denial" or "hook_failure".
  std::optional<std::string> cause;

  // Sets the tool and makes its name the match text.
  HookContext with_tool(std::string name, std::optional<Json> input) &&;
  HookContext with_tool_call_id(std::string id) &&;
  // Sets the message; it becomes the match text unless one is set already.
  HookContext with_message(std::string text) &&;
  HookContext with_pre_tool_use_outcome(const HookChainOutcome& outcome) &&;

  bool operator==(const HookContext&) const = default;
};

// Keys in the order "event", "session_id", "matcher_context", "tool_call_id",
// "tool_name", "tool_input", "tool_output", "message",
// "last_assistant_message", "working_dir", "decision", "policy_evaluated",
// "blocked_by", "reason", "cause"; "matcher_context" is null when unset, the
// other unset ones are left out.
Json to_json(const HookContext& context);

}  // namespace nuvex::hooks
