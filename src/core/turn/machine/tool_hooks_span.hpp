#pragma once

// What every tool call a state-machine operation runs passes through: its
// telemetry span, the policy hooks before it (which may refuse it), the
// hooks on file reads and shell commands, and after it the large-result
// handling, the result on the span and the hooks that report the outcome.
// The hook steps are the classic loop's own (core/turn/tool_dispatch); this
// is the state machine's span and the names its operations use.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/otel/tool_span.hpp"
#include "core/turn/tool_dispatch.hpp"
#include "core/turn/tool_execution.hpp"

namespace nuvex::turn::machine {

inline constexpr std::string_view TOOL_SPAN_NAME = "execute_tool";

// Span "execute_tool" of one call: the tool name, the request id and the
// session id; arguments, result and error kind are recorded later.
otel::ToolSpanHandle tool_span(std::string_view tool_name, std::string_view request_id, std::string_view session_id);

using turn::categorize_tool;
using turn::emit_extended_pre_hooks;
using turn::emit_post_tool_use;
using turn::run_pre_tool_hooks;
using turn::ToolClass;

// The first of `keys` whose argument is a non-empty string.
std::optional<std::string> string_argument(const std::optional<base::Json>& arguments,
                                           std::span<const std::string_view> keys);

// The post-tool wrapper over `span`, which gets "error.type"
// "tool_execution_error" for an error and "tool_error" for a result flagged
// as one.
turn::ToolCallResult with_post_tool_hooks(std::shared_ptr<const hooks::HookManager> hooks, turn::ToolCallResult result,
                                          const mcp::CallToolRequestParams& call, const session::Session& session,
                                          otel::ToolSpanHandle span, std::string request_id,
                                          base::CancellationToken token);

}  // namespace nuvex::turn::machine
