#pragma once

// Running one approved tool call, and the hooks around it. The hook steps
// are separate so that every engine that runs a tool call wraps it the same
// way.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/otel/tool_span.hpp"
#include "core/turn/agent_names.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::hooks {
class HookManager;
enum class HookEvent;
}  // namespace nuvex::hooks

namespace nuvex::turn {

// Runs one approved call: policy hooks may refuse it; the final-output tool
// is answered here, every other tool through `lease`. The call itself runs
// when the returned result is run. Without `token` the call cannot be
// cancelled from outside.
std::pair<std::string, base::Expected<ToolCallResult, mcp::ErrorData>> dispatch_tool_call_on(
    Agent& agent, mcp::CallToolRequestParams call, std::string request_id, std::optional<base::CancellationToken> token,
    const session::Session& session, const extension_manager::ExtensionLease& lease);

// The result with long texts moved to files, the span filled and the
// post-tool hooks run once it completes.
ToolCallResult with_post_tool_hook(Agent& agent, ToolCallResult result, const mcp::CallToolRequestParams& call,
                                   const session::Session& session, std::string request_id,
                                   base::CancellationToken token);

// The session's working directory as the hooks are told it.
std::string hook_working_dir(const session::Session& session);

// The PreToolUse chain (stopping at the first denial), then the
// PreToolUseResult hooks with its outcome. A denial comes back as the error
// the call is answered with (its kind recorded as "error.type" on the
// current tool span); none lets the call run. Here and below, `token` is the
// turn's: cancelling it kills a hook still running and starts no other.
std::optional<mcp::ErrorData> run_pre_tool_hooks(const hooks::HookManager& hooks, const session::Session& session,
                                                 const std::string& request_id, const std::string& tool_name,
                                                 const std::optional<base::Json>& arguments,
                                                 const base::CancellationToken& token);

// BeforeReadFile for a read tool naming a path, BeforeShellExecution for a
// shell tool naming a command; they cannot stop the call.
void emit_extended_pre_hooks(const hooks::HookManager& hooks, const std::string& tool_name,
                             const std::optional<base::Json>& arguments, const session::Session& session,
                             const base::CancellationToken& token);

// PostToolUseFailure for an error or a result flagged as one, else
// PostToolUse; returns the event fired (or that would have been, when it has
// no rules).
hooks::HookEvent emit_post_tool_use(const hooks::HookManager& hooks, std::string_view session_id,
                                    const std::string& tool_name, const std::optional<base::Json>& arguments,
                                    const std::string& request_id, const std::string& working_dir,
                                    const ToolCallOutcome& outcome, const base::CancellationToken& token);

// What the post-tool wrapper writes on its span besides the result: the
// outcome's JSON in "output" under content capture (the dispatch span), or
// the failure kind in "error.type" (the state machine's span).
enum class ToolSpanRecord { Output, ErrorType };

// The call's result with its streams unchanged and its outcome, once run,
// passed through the large-response handling, recorded on `span` (which may
// be null) as `record` says, reported with `emit_post_tool_use` and, after
// a success, AfterShellExecution or AfterFileEdit. The hook rules, the
// session and the call are captured now.
ToolCallResult with_post_tool_hooks(std::shared_ptr<const hooks::HookManager> hooks, ToolCallResult result,
                                    const mcp::CallToolRequestParams& call, const session::Session& session,
                                    otel::ToolSpanHandle span, std::string request_id, ToolSpanRecord record,
                                    base::CancellationToken token);

}  // namespace nuvex::turn
