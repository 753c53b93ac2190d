// Running one approved tool call, and the hooks around it.

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/large_response_handler.hpp"
#include "core/hooks/hook_manager.hpp"
#include "core/otel/gen_ai/gen_ai_telemetry.hpp"
#include "core/otel/posthog.hpp"
#include "core/otel/tool_span.hpp"
#include "core/tool_monitor/repetition_inspector.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/stop_hooks.hpp"
#include "core/turn/tool_dispatch.hpp"
#include "core/turn/tool_execution.hpp"

namespace nuvex::turn {

namespace {

using hooks::HookContext;
using hooks::HookEvent;

// JSON-RPC "internal error".
constexpr std::int32_t kInternalError = -32603;
constexpr std::string_view kFinalOutputToolName = "recipe__final_output";

std::string working_dir_text(const session::Session& session) {
  return base::to_valid_utf8(session.working_dir.native());
}

HookContext tool_context(HookEvent event, std::string_view session_id, const std::string& tool_name,
                         const std::optional<base::Json>& input, const std::string& working_dir) {
  auto context = HookContext(event, std::string(session_id)).with_tool(tool_name, input);
  context.working_dir = working_dir;
  return context;
}

// The matcher text of a shell command or a file path, when the class has one.
std::optional<std::string> matcher_text(ToolClass tool_class, const std::optional<base::Json>& input, bool reading) {
  if (!input) return std::nullopt;
  static constexpr std::array<std::string_view, 1> kCommand{"command"};
  if (tool_class == ToolClass::Execute) return extract_string_arg(*input, kCommand);
  if (tool_class == (reading ? ToolClass::Read : ToolClass::Edit)) return extract_string_arg(*input, kPathArgumentKeys);
  return std::nullopt;
}

void emit_matched(const hooks::HookManager& hooks, HookEvent event, std::string_view session_id,
                  const std::string& tool_name, const std::optional<base::Json>& input, std::string matcher,
                  const std::string& working_dir, const base::CancellationToken& token) {
  if (!hooks.has_hooks(event)) return;
  auto context = tool_context(event, session_id, tool_name, input, working_dir);
  context.matcher_context = matcher;
  hooks.emit(context, token);
}

}  // namespace

std::string hook_working_dir(const session::Session& session) { return working_dir_text(session); }

std::optional<mcp::ErrorData> run_pre_tool_hooks(const hooks::HookManager& hooks, const session::Session& session,
                                                 const std::string& request_id, const std::string& tool_name,
                                                 const std::optional<base::Json>& arguments,
                                                 const base::CancellationToken& token) {
  const std::string working_dir = working_dir_text(session);
  hooks::HookChainOutcome outcome;
  if (hooks.has_hooks(HookEvent::PreToolUse)) {
    auto context = tool_context(HookEvent::PreToolUse, session.id, tool_name, arguments, working_dir)
                       .with_tool_call_id(request_id);
    outcome = hooks.emit_blocking_with_outcome(context, token);
    bound_hook_reason(outcome, session.id);
  }
  if (hooks.has_hooks(HookEvent::PreToolUseResult)) {
    auto context = tool_context(HookEvent::PreToolUseResult, session.id, tool_name, arguments, working_dir)
                       .with_tool_call_id(request_id)
                       .with_pre_tool_use_outcome(outcome);
    hooks.emit_pre_tool_use_result(context, token);
  }
  auto denial = outcome.denial();
  if (!denial) return std::nullopt;
  if (auto span = otel::current_tool_span()) span->error_type = denial->kind;
  return mcp::ErrorData{kInternalError, denial->message, std::nullopt};
}

void emit_extended_pre_hooks(const hooks::HookManager& hooks, const std::string& tool_name,
                             const std::optional<base::Json>& arguments, const session::Session& session,
                             const base::CancellationToken& token) {
  const ToolClass tool_class = categorize_tool(tool_name);
  auto matcher = matcher_text(tool_class, arguments, true);
  if (!matcher) return;
  const HookEvent event =
      tool_class == ToolClass::Execute ? HookEvent::BeforeShellExecution : HookEvent::BeforeReadFile;
  emit_matched(hooks, event, session.id, tool_name, arguments, std::move(*matcher), working_dir_text(session), token);
}

HookEvent emit_post_tool_use(const hooks::HookManager& hooks, std::string_view session_id, const std::string& tool_name,
                             const std::optional<base::Json>& arguments, const std::string& request_id,
                             const std::string& working_dir, const ToolCallOutcome& outcome,
                             const base::CancellationToken& token) {
  const bool failed = !outcome || outcome->is_error.value_or(false);
  const HookEvent event = failed ? HookEvent::PostToolUseFailure : HookEvent::PostToolUse;
  if (hooks.has_hooks(event)) {
    auto context = tool_context(event, session_id, tool_name, arguments, working_dir).with_tool_call_id(request_id);
    hooks.emit(context, token);
  }
  return event;
}

std::pair<std::string, base::Expected<ToolCallResult, mcp::ErrorData>> dispatch_tool_call_on(
    agents::Agent& agent, mcp::CallToolRequestParams call, std::string request_id,
    std::optional<base::CancellationToken> token, const session::Session& session,
    const extension_manager::ExtensionLease& lease) {
  const bool capture = otel::gen_ai_telemetry::capture_message_content();
  auto span = otel::open_tool_span(session.id, call.name, request_id);
  otel::CurrentToolSpan current_span(span);
  if (capture) {
    base::Json input = base::Json::object();
    input["tool"] = call.name;
    input["arguments"] = call.arguments ? *call.arguments : base::Json(nullptr);
    span->input = base::to_compact(input);
  }
  otel::gen_ai_telemetry::record_tool_arguments(*span, call);
  agent.prompt()->with_manager(
      [&](PromptManager& manager) { manager.record_tool_arguments(call.arguments, session.working_dir); });

  const std::optional<base::Json>& input = call.arguments;
  const auto hooks = agent.hook_manager();
  const base::CancellationToken cancel = token.value_or(base::CancellationToken{});

  if (auto denied = run_pre_tool_hooks(*hooks, session, request_id, call.name, input, cancel))
    return {std::move(request_id), std::unexpected(std::move(*denied))};
  emit_extended_pre_hooks(*hooks, call.name, input, session, cancel);

  // The call is going to run: the repetition guard counts it.
  agent.repetition().record_tool_call(call);

  if (call.name == kFinalOutputToolName) {
    auto answered = agent.final_output()->execute(call);
    if (!answered) {
      mcp::ErrorData error{kInternalError, "Final output tool not defined", std::nullopt};
      (void)emit_post_tool_use(*hooks, session.id, call.name, input, request_id, working_dir_text(session),
                               std::unexpected(error), cancel);
      return {std::move(request_id), std::unexpected(std::move(error))};
    }
    auto result = ToolCallResult::ready(std::move(*answered));
    auto wrapped = with_post_tool_hook(agent, std::move(result), call, session, request_id, cancel);
    return {std::move(request_id), std::move(wrapped)};
  }

  base::log::debug("WAITING_TOOL_START: " + call.name);
  const std::optional<extension_manager::Container> container_copy = agent.container();
  std::optional<std::string> container_id;
  if (container_copy) container_id = container_copy->id;
  auto request = extension_manager::CallRequest{.tool_call_request_id = request_id}.with_container(container_id);
  const std::string tool_name = call.name;
  auto prepared = lease.call(call, std::move(request), cancel);
  ToolCallResult result;
  if (prepared) {
    result = std::move(*prepared);
  } else {
    otel::posthog::emit_error("tool_execution_failed", fmt::format("{}: {}", tool_name, prepared.error().message));
    result = ToolCallResult::ready(std::unexpected(std::move(prepared.error())));
  }
  result = extension_manager::ExtensionManager::applying_mutation(agent.extensions(), std::move(result), container_id,
                                                                  session.id, cancel);
  base::log::debug("WAITING_TOOL_END: " + tool_name);
  auto wrapped = with_post_tool_hook(agent, std::move(result), call, session, request_id, cancel);
  return {std::move(request_id), std::move(wrapped)};
}

ToolCallResult with_post_tool_hook(agents::Agent& agent, ToolCallResult result, const mcp::CallToolRequestParams& call,
                                   const session::Session& session, std::string request_id,
                                   base::CancellationToken token) {
  return with_post_tool_hooks(agent.hook_manager(), std::move(result), call, session, otel::current_tool_span(),
                              std::move(request_id), ToolSpanRecord::Output, std::move(token));
}

ToolCallResult with_post_tool_hooks(std::shared_ptr<const hooks::HookManager> hooks, ToolCallResult result,
                                    const mcp::CallToolRequestParams& call, const session::Session& session,
                                    otel::ToolSpanHandle span, std::string request_id, ToolSpanRecord record,
                                    base::CancellationToken token) {
  struct Captured {
    std::shared_ptr<const hooks::HookManager> hooks;
    std::string session_id;
    std::string working_dir;
    std::string tool_name;
    std::string request_id;
    std::optional<base::Json> input;
    ToolClass tool_class;
    otel::ToolSpanHandle span;
    bool capture;
    ToolSpanRecord record;
    base::CancellationToken token;
  };
  Captured c{std::move(hooks),
             session.id,
             working_dir_text(session),
             call.name,
             std::move(request_id),
             call.arguments,
             categorize_tool(call.name),
             std::move(span),
             otel::gen_ai_telemetry::capture_message_content(),
             record,
             std::move(token)};
  result.result = [inner = std::move(result.result), c = std::move(c)]() mutable -> ToolCallOutcome {
    // The result is awaited wherever its consumer runs it, mostly another
    // thread than the dispatch's: the call's span is made current there
    // again, so what the call and its hooks open stays inside it.
    const otel::span::Scope scope(c.span ? &c.span->timing.context : nullptr);
    ToolCallOutcome outcome = large_response_handler::process_tool_response(inner(), c.session_id);
    const bool failed = !outcome || outcome->is_error.value_or(false);
    if (c.span) {
      if (c.record == ToolSpanRecord::Output && c.capture)
        c.span->output = otel::gen_ai_telemetry::tool_result_json(outcome);
      otel::gen_ai_telemetry::record_tool_result(*c.span, outcome);
      if (c.record == ToolSpanRecord::ErrorType && failed)
        c.span->error_type = outcome ? "tool_error" : "tool_execution_error";
    }
    const HookEvent event =
        emit_post_tool_use(*c.hooks, c.session_id, c.tool_name, c.input, c.request_id, c.working_dir, outcome, c.token);
    if (event == HookEvent::PostToolUse) {
      if (auto matcher = matcher_text(c.tool_class, c.input, false)) {
        const HookEvent after =
            c.tool_class == ToolClass::Execute ? HookEvent::AfterShellExecution : HookEvent::AfterFileEdit;
        emit_matched(*c.hooks, after, c.session_id, c.tool_name, c.input, std::move(*matcher), c.working_dir, c.token);
      }
    }
    return outcome;
  };
  return result;
}

}  // namespace nuvex::turn
