#include "core/turn/machine/unknown_tool.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/agents/agent.hpp"
#include "core/hooks/hook_manager.hpp"
#include "core/turn/machine/pending_requests.hpp"
#include "core/turn/machine/tool_execution_operation.hpp"
#include "core/turn/machine/tool_hooks_span.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;
using conversation::ToolRequest;
using Kind = ToolDisposition::Kind;

// JSON-RPC "internal error".
constexpr std::int32_t kInternalError = -32603;

base::Json with_unclaimed_marker(const std::optional<base::Json>& metadata) {
  base::Json marked = metadata && metadata->is_object() ? *metadata : base::Json::object();
  marked[std::string(kUnclaimedToolKey)] = true;
  return marked;
}

bool has_recipe_response(const session::Session& session) {
  return session.recipe && agents::recipe_response(*session.recipe).has_value();
}

}  // namespace

std::string tool_not_available_text(std::string_view tool_name) {
  return fmt::format("Tool '{}' is not available.", tool_name);
}

UnknownToolOperation::UnknownToolOperation(std::shared_ptr<const hooks::HookManager> hooks)
    : hooks_(std::move(hooks)) {}

UnknownToolOperation::Result UnknownToolOperation::run(const session::Session& session,
                                                       const conversation::Conversation& conversation,
                                                       agent_engine::Emitter& emitter) {
  const bool has_response = has_recipe_response(session);
  const bool chat = session.nuvex_mode == conversation::NuvexMode::Chat;
  const auto turn = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));

  struct Remaining {
    PendingToolRequest pending;
    bool advertised;
  };
  std::vector<Remaining> remaining;
  for (auto& pending : pending_tool_requests(turn)) {
    const bool advertised = request_was_advertised(turn, pending.request);
    const bool parsed = pending.request.tool_call.has_value();
    // The recipe operation runs the final output of a recipe that asks for one.
    if (has_response && pending.disposition.kind == Kind::Executable && advertised && parsed &&
        pending.request.tool_call->name == FINAL_OUTPUT_TOOL_NAME)
      continue;
    // An undecided call the model was offered waits for the approval
    // operation (outside chat mode, where it would be answered as skipped).
    if (pending.disposition.kind == Kind::Unapproved && advertised && !chat) continue;
    remaining.push_back({std::move(pending), advertised});
  }
  if (remaining.empty()) return NuvexOperationResult();

  const std::string working_dir = turn::hook_working_dir(session);
  Message response = Message::user();
  for (const auto& [pending, advertised] : remaining) {
    const ToolRequest& request = pending.request;
    const std::string tool_name = request.tool_call ? request.tool_call->name : std::string("unknown");
    auto span = tool_span(tool_name, request.id, session.id);
    const otel::CurrentToolSpan current(span);

    auto unclaimed = [&] {
      span->error_type = "tool_not_available";
      response.add_tool_response_with_metadata(request.id, text_tool_result(tool_not_available_text(tool_name), true),
                                               with_unclaimed_marker(request.metadata));
    };
    if (pending.disposition.kind == Kind::Invalid) {
      response.add_tool_response_with_metadata(
          request.id, text_tool_result(invalid_call_text(pending.disposition.error), true), request.metadata);
    } else if (pending.disposition.kind == Kind::Declined) {
      response.add_tool_response_with_metadata(request.id, text_tool_result(DECLINED_RESPONSE, true), request.metadata);
    } else if (!advertised) {
      unclaimed();
    } else if (chat) {
      response.add_tool_response_with_metadata(request.id, text_tool_result(CHAT_MODE_ANSWER, false), request.metadata);
    } else {
      // As if it ran: the hooks see the call.
      const auto& arguments = request.tool_call->arguments;
      if (auto denied = run_pre_tool_hooks(*hooks_, session, request.id, tool_name, arguments, emitter.token())) {
        response.add_tool_response_with_metadata(request.id, std::unexpected(std::move(*denied)), request.metadata);
        continue;
      }
      emit_extended_pre_hooks(*hooks_, tool_name, arguments, session, emitter.token());
      agents::ToolCallOutcome outcome;
      if (tool_name != FINAL_OUTPUT_TOOL_NAME || has_response) {
        span->error_type = "tool_not_available";
        outcome = text_tool_result(tool_not_available_text(tool_name), true);
        response.add_tool_response_with_metadata(request.id, outcome, with_unclaimed_marker(request.metadata));
      } else {
        span->error_type = "final_output_not_defined";
        outcome = std::unexpected(mcp::ErrorData{kInternalError, "Final output tool not defined", std::nullopt});
        response.add_tool_response_with_metadata(request.id, outcome, request.metadata);
      }
      (void)emit_post_tool_use(*hooks_, session.id, tool_name, arguments, request.id, working_dir, outcome,
                               emitter.token());
    }
  }

  NuvexStepResult answer;
  answer.effects.push_back(agent_engine::ConversationEffect::append(emitter.message(std::move(response))));
  return NuvexOperationResult(std::move(answer));
}

}  // namespace nuvex::turn::machine
