#include "core/turn/seam/approval_state.hpp"

#include <algorithm>
#include <variant>

namespace nuvex::turn::seam {
namespace {

using conversation::Message;
using conversation::ToolRequest;

bool was_advertised(const ToolRequest& request, const Message& first_holder) {
  if (!request.tool_call) return true;
  const auto& operations = first_holder.metadata.operations;
  if (!operations || operations->empty()) return true;
  const base::Json* advertised = first_holder.metadata.operation_note("llm", "advertised_tools");
  if (!advertised || !advertised->is_array()) return false;
  return std::ranges::any_of(*advertised, [&](const base::Json& name) {
    return name.is_string() && name.get_ref<const std::string&>() == request.tool_call->name;
  });
}

}  // namespace

std::optional<bool> executable_mark(const ToolRequest& request) {
  if (!request.meta || !request.meta->is_object()) return std::nullopt;
  const auto found = request.meta->find(EXECUTABLE_META_KEY);
  if (found == request.meta->end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

bool request_was_advertised(std::span<const Message> messages, const ToolRequest& request) {
  if (!request.tool_call) return true;
  for (const Message& message : messages) {
    if (message.role != conversation::Role::Assistant) continue;
    for (const auto& block : message.content)
      if (const auto* held = block.as<ToolRequest>(); held && held->id == request.id)
        return was_advertised(request, message);
  }
  return false;
}

ApprovalState ApprovalState::from_messages(std::span<const Message> messages) {
  ApprovalState state;
  std::set<std::string> seen_requests;
  for (const Message& message : messages) {
    for (const auto& block : message.content) {
      if (const auto* request = block.as<ToolRequest>()) {
        // The first assistant message holding an id decides for it.
        if (message.role == conversation::Role::Assistant && seen_requests.insert(request->id).second &&
            was_advertised(*request, message)) {
          state.requests_.push_back(*request);
        }
      } else if (const auto* response = block.as<conversation::ToolResponse>()) {
        state.tool_responses_.insert(response->id);
      } else if (const auto* action = block.as<conversation::ActionRequired>()) {
        if (const auto* question = std::get_if<conversation::ToolConfirmationAction>(&action->data)) {
          state.confirmation_requests_.insert(question->id);
        } else if (const auto* answer = std::get_if<conversation::ToolConfirmationResponseAction>(&action->data)) {
          state.confirmation_responses_.insert_or_assign(answer->id, answer->permission);
        }
      }
    }
  }
  return state;
}

std::optional<conversation::Permission> ApprovalState::confirmation_response(const std::string& request_id) const {
  auto it = confirmation_responses_.find(request_id);
  if (it == confirmation_responses_.end()) return std::nullopt;
  return it->second;
}

bool ApprovalState::has_confirmation_request(const std::string& request_id) const {
  return confirmation_requests_.contains(request_id) &&
         std::ranges::any_of(requests_, [&](const ToolRequest& r) { return r.id == request_id; });
}

bool ApprovalState::has_unapplied_confirmation_response() const {
  return std::ranges::any_of(requests_, [&](const ToolRequest& r) {
    return !has_tool_response(r.id) && confirmation_requests_.contains(r.id) && confirmation_responses_.contains(r.id);
  });
}

std::vector<ToolRequest> ApprovalState::pending_requests() const {
  std::vector<ToolRequest> pending;
  for (const auto& request : requests_) {
    if (has_tool_response(request.id) || confirmation_requests_.contains(request.id) ||
        confirmation_responses_.contains(request.id))
      continue;
    if (request.was_executed_externally() || !request.tool_call || executable_mark(request)) continue;
    pending.push_back(request);
  }
  return pending;
}

std::vector<PendingResponse> ApprovalState::responses() const {
  std::vector<PendingResponse> out;
  for (const auto& request : requests_) {
    if (has_tool_response(request.id)) continue;
    const auto answer = confirmation_response(request.id);
    if (!answer) continue;
    std::optional<std::string> tool_name;
    if (request.tool_call) tool_name = request.tool_call->name;
    out.push_back({request.id, std::move(tool_name), executable_mark(request), *answer});
  }
  return out;
}

}  // namespace nuvex::turn::seam
