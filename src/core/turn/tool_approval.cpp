// Refusing denied tool calls and asking the user about the rest, one at a
// time.

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/turn/tool_approval.hpp"

#include "core/agents/agent.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/agents/tool_confirmation_router.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/tool_dispatch.hpp"

namespace nuvex::turn {

namespace {

using conversation::Message;
using conversation::Permission;
using conversation::ToolRequest;
using tool_inspection::InspectionResult;

// The first verdict on the request decides: an alert's message, else none.
std::optional<std::string> prompt_for(const ToolRequest& request, std::span<const InspectionResult> results) {
  for (const auto& result : results) {
    if (result.tool_request_id != request.id) continue;
    if (const auto* alert = std::get_if<tool_inspection::Alert>(&result.action)) return alert->message;
    return std::nullopt;
  }
  return std::nullopt;
}

void audit_decision(const ToolRequest& request, std::span<const InspectionResult> results, Permission permission) {
  for (const auto& result : results) {
    if (result.tool_request_id != request.id || result.inspector_name != "security") continue;
    if (!result.finding_id) return;
    const bool allowed = allows(permission);
    base::log::info("security finding: user decision", {{"monotonic_counter.nuvex.prompt_injection_user_decisions", 1},
                                                        {"security.event_type", "user_decision"},
                                                        {"security.action", allowed ? "ALLOW" : "BLOCK"},
                                                        {"security.finding_id", *result.finding_id},
                                                        {"tool.request_id", request.id},
                                                        {"user.decision", conversation::variant_name(permission)}});
    return;
  }
}

}  // namespace

Message tool_confirmation_message(const ToolRequest& request, std::span<const InspectionResult> results) {
  conversation::ToolConfirmationAction action;
  action.id = request.id;
  action.tool_name = request.tool_call->name;
  action.arguments = request.tool_call->arguments.value_or(base::Json::object());
  action.prompt = prompt_for(request, results);
  return Message::assistant().with_content(conversation::ActionRequired{std::move(action)});
}

void record_tool_decision(const ToolRequest& request, std::span<const InspectionResult> results, Permission permission,
                          const tool_inspection::ToolInspectionManager& inspectors,
                          config::PermissionManager& permissions) {
  audit_decision(request, results, permission);
  if (inspectors.permission_inspector() == nullptr) return;
  std::optional<config::StoredPermissionLevel> level;
  if (permission == Permission::AlwaysAllow) level = config::StoredPermissionLevel::AlwaysAllow;
  if (permission == Permission::AlwaysDeny) level = config::StoredPermissionLevel::NeverAllow;
  if (!level) return;
  if (auto stored = permissions.update_user_permission(request.tool_call->name, *level); !stored)
    base::log::warn("Failed to store the tool permission: " + stored.error().full_message());
}

std::vector<ToolRequest> take_final_output_calls(std::vector<ToolRequest>& requests) {
  std::vector<ToolRequest> taken;
  std::vector<ToolRequest> kept;
  for (auto& request : requests) {
    const bool final_output = request.tool_call && request.tool_call->name == agents::FINAL_OUTPUT_TOOL_NAME;
    (final_output ? taken : kept).push_back(std::move(request));
  }
  requests = std::move(kept);
  return taken;
}

conversation::ToolResult cancelled_by_user_result() {
  // JSON-RPC's "invalid request".
  constexpr std::int32_t invalid_request = -32600;
  return conversation::sanitize_tool_result(
      std::unexpected(mcp::ErrorData{invalid_request, "Tool call cancelled by user", std::nullopt}));
}

void handle_denied_tools(std::span<const ToolRequest> denied, RequestToResponse& responses) {
  for (const auto& request : denied) add_declined_response(request, responses);
}

base::Stream<base::Result<Message>> handle_approval_tool_requests(
    agents::Agent& agent, std::vector<ToolRequest> requests, ToolStreams& tool_streams, RequestToResponse& responses,
    std::optional<base::CancellationToken> token, session::Session session,
    std::vector<InspectionResult> inspection_results, std::shared_ptr<const extension_manager::ExtensionLease> lease) {
  struct State {
    std::vector<ToolRequest> requests;
    std::size_t next = 0;
    // The request whose confirmation was emitted and whose answer is awaited.
    std::optional<base::OneshotReceiver<conversation::PermissionConfirmation>> waiting;
    bool ended = false;
  };
  auto state = std::make_shared<State>();
  state->requests = std::move(requests);
  // The agent outlives every turn's stream: the turn holds it.
  return base::Stream<base::Result<Message>>(
      [&agent, state, &tool_streams, &responses, token = std::move(token), session = std::move(session),
       results = std::move(inspection_results), lease = std::move(lease)](
          const base::CancellationToken& consumer) mutable -> std::optional<base::Result<Message>> {
        auto& s = *state;
        while (!s.ended) {
          if (!s.waiting) {
            // Emit the next confirmation request, skipping unreadable calls.
            while (s.next < s.requests.size() && !s.requests[s.next].tool_call) ++s.next;
            if (s.next == s.requests.size()) {
              s.ended = true;
              return std::nullopt;
            }
            const auto& request = s.requests[s.next];
            s.waiting = agent.confirmation_router()->register_request(session.id, request.id);
            return tool_confirmation_message(request, results);
          }

          auto answer = s.waiting->recv(consumer);
          if (!answer && answer.error() == base::WaitError::Cancelled) {
            // The user's answer may have come just before the cancel that
            // woke the wait (a front end that answers and then ends the
            // turn): it is still the call's answer.
            auto arrived = s.waiting->try_recv();
            if (!arrived) return std::nullopt;  // resumed by a later pull
            answer = std::move(*arrived);
          }
          if (!answer) {
            s.ended = true;
            return base::fail("Confirmation channel closed for request " + s.requests[s.next].id);
          }
          s.waiting.reset();
          const ToolRequest request = s.requests[s.next++];
          const auto& call = *request.tool_call;
          const Permission permission = answer->permission;
          record_tool_decision(request, results, permission, agent.inspection(), *agent.permissions());

          if (allows(permission)) {
            if (!lease)
              lease = std::make_shared<const extension_manager::ExtensionLease>(
                  agent.extensions()->current_lease(session.id));
            auto [id, dispatched] = dispatch_tool_call_on(agent, call, request.id, token, session, *lease);
            ToolCallResult result =
                dispatched ? std::move(*dispatched) : ToolCallResult::ready(std::unexpected(dispatched.error()));
            tool_streams.emplace_back(std::move(id), tool_stream(std::move(result)));
          } else if (permission == Permission::Cancel) {
            if (auto found = responses.find(request.id); found != responses.end())
              found->second.add_tool_response_with_metadata(request.id, cancelled_by_user_result(), request.metadata);
          } else {
            add_declined_response(request, responses);
          }
        }
        return std::nullopt;
      });
}

}  // namespace nuvex::turn
