#pragma once

// Running one subagent task inside a parent's tool call: a second agent on
// its own (already created) session works on the task and hands a text back
// to the call. Its tool calls are reported to the parent as MCP logging
// notifications, so the terminal can show what the subagent is doing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "core/agents/agent.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/subagent_task_config.hpp"
#include "mcp_sdk/notification.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::turn {

inline constexpr std::string_view SUBAGENT_SYSTEM_TEMPLATE = "subagent_system.md";
inline constexpr std::string_view SUBAGENT_DEFAULT_PROMPT = "Begin.";
inline constexpr std::string_view SUBAGENT_TOOL_REQUEST_TYPE = "subagent_tool_request";
// The text the turn loop ends a turn with at its turn limit.
inline constexpr std::string_view MAX_TURNS_NOTICE =
    "I've reached the maximum number of actions I can do without user input. Would you like me to continue?";

struct SubagentRunParams {
  TaskConfig task_config;
  // The task as a recipe in its JSON form: "instructions", "prompt",
  // "response", "activities" and "retry" are read.
  base::Json recipe = base::Json::object();
  std::string session_id;
  AgentConfig agent_config;
  std::optional<base::CancellationToken> cancel_token;
  // Sees every message of the subagent before anything else is done with it.
  std::shared_ptr<std::function<void(const conversation::Message&)>> on_message;
  // Meant to be unbounded: a send never waits, and a full or closed channel
  // only drops the notification.
  std::optional<base::Sender<mcp::ServerNotification>> notifier;
  // The result is the last message's text rather than the whole run.
  bool return_last_only = false;
};

struct SubagentMessages {
  std::vector<conversation::Message> messages;
  std::optional<std::string> final_output;
  // The recipe asked for a structured response.
  bool final_output_asked = false;
  // The error the turn's stream stopped on while the run was not cancelled.
  std::optional<std::string> failure;
};

// Fields in this order.
struct SubagentPromptContext {
  std::uint32_t max_turns = 0;
  std::string task_instructions;
  std::uint32_t tool_count = 0;
  std::string available_tools;
};

base::Json::object_t to_context(const SubagentPromptContext& context);

// Runs the task to its end: its final output, else the text of its messages.
// Any failure is an internal error (-32603) "Failed to execute task: ...",
// and so is a run whose recipe asked for a structured response it never gave,
// and a run whose turn ended in error (its last message an error, or its
// stream failing) rather than with an answer.
base::Expected<std::string, mcp::ErrorData> run_subagent_task(SubagentRunParams params);

// The run itself; `params.return_last_only` is not read. A cancelled turn
// still succeeds with what was collected.
base::Result<SubagentMessages> get_agent_messages(SubagentRunParams params);

// "subagent_system.md" with the tools the model may see on the session.
base::Result<std::string> build_subagent_prompt(Agent& agent, std::string_view session_id, std::uint32_t max_turns,
                                                std::string_view task_instructions);

// The MCP logging notification that tells the parent of one tool call.
mcp::ServerNotification subagent_tool_request_notification(std::string_view subagent_id,
                                                           const mcp::CallToolRequestParams& call);

std::string extract_response_text(const std::vector<conversation::Message>& messages, bool return_last_only);

// Why a run produced no final output: the last message's text, or how the
// turn ended.
std::string failure_reason(const std::vector<conversation::Message>& messages);

}  // namespace nuvex::turn
