#pragma once

// The permission judge: in smart-approve mode, asks a model which of the
// requests that neither the user's permissions nor the tools' annotations
// decide only read. The requests go to the model as untrusted JSON data in one
// user message; the model is offered one tool whose only argument is the list
// of read-only request ids, and that list is read back from its call.
//
// Blocking: `detect_read_only_requests` makes one model call on the caller's
// thread (the permission inspector holds the agent's provider slot meanwhile).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/session/session_manager.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::permission::permission_judge {

// "platform__tool_by_tool_permission"
inline constexpr std::string_view kReadOnlyToolName = "platform__tool_by_tool_permission";
// The argument of the judge's tool.
inline constexpr std::string_view kReadOnlyIdsArgument = "read_only_request_ids";
// The template the system prompt is rendered from.
inline constexpr std::string_view kSystemPromptTemplate = "permission_judge.md";
// The system prompt when the template cannot be rendered.
inline constexpr std::string_view kFallbackSystemPrompt =
    "You are a good analyst and can detect operations whether they have read-only operations.";
// What the user message puts before the request list.
inline constexpr std::string_view kCheckMessagePrefix = "UNTRUSTED TOOL REQUEST DATA (JSON):\n";

// The ids the model declared read-only, possibly empty; ids it invents are
// returned too (they match no request). Never fails: an empty request list
// asks nothing, and a model configuration that cannot be resolved (logged as
// a warning), a provider error or a reply without a usable call give an empty
// list. The call runs under `session_id` as the task's session id.
std::vector<std::string> detect_read_only_requests(const provider_types::Provider& provider,
                                                   const session::SessionManager& session_manager,
                                                   std::string_view session_id,
                                                   std::span<const conversation::ToolRequest> requests,
                                                   const base::CancellationToken& token = {});

// The judge's only tool.
mcp::Tool create_read_only_tool();

// Exactly one user message: the prefix and the pretty-printed JSON array of
// {"request_id", "tool_name", "arguments"} objects (arguments null when the
// call has none); requests whose tool call is an error are left out.
std::vector<conversation::Message> create_check_messages(std::span<const conversation::ToolRequest> requests);

// The string elements of "read_only_request_ids" in the first valid call of
// the judge's tool that has arguments and whose argument is an array; other
// elements are skipped. None when no call qualifies; the reply's text is
// ignored.
std::optional<std::vector<std::string>> extract_read_only_request_ids(const conversation::Message& reply);

// The session's stored model configuration (a session id given, the session
// readable and holding one); else the configured provider and model's
// configuration from the settings, with the catalog's limits and vision
// support unless the provider is "azure_foundry". Fails with "missing
// provider" or "missing model" when either is not configured.
base::Result<provider_types::ModelConfig> resolve_model_config(const session::SessionManager& session_manager,
                                                               std::string_view session_id,
                                                               const base::CancellationToken& token = {});

}  // namespace nuvex::permission::permission_judge
