#include "core/turn/machine/pending_requests.hpp"

#include <map>
#include <set>
#include <variant>

#include "core/turn/tool_approval.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;
using conversation::Permission;
using conversation::ToolRequest;

}  // namespace

std::vector<PendingToolRequest> pending_tool_requests(std::span<const Message> messages) {
  std::set<std::string> answered;
  std::set<std::string> asked;
  std::map<std::string, Permission> answers;
  for (const Message& message : messages) {
    for (const auto& block : message.content) {
      if (const auto* response = block.as<conversation::ToolResponse>()) {
        answered.insert(response->id);
      } else if (const auto* action = block.as<conversation::ActionRequired>()) {
        if (const auto* question = std::get_if<conversation::ToolConfirmationAction>(&action->data))
          asked.insert(question->id);
        else if (const auto* answer = std::get_if<conversation::ToolConfirmationResponseAction>(&action->data))
          answers.insert_or_assign(answer->id, answer->permission);
      }
    }
  }

  std::vector<PendingToolRequest> pending;
  for (const Message& message : messages) {
    if (message.role != conversation::Role::Assistant) continue;
    for (const auto& block : message.content) {
      const auto* request = block.as<ToolRequest>();
      if (!request || request->was_executed_externally() || answered.contains(request->id)) continue;
      if (!request->tool_call) {
        pending.push_back({*request, ToolDisposition::invalid(request->tool_call.error().display())});
        continue;
      }
      const auto answer = answers.find(request->id);
      const bool has_answer = answer != answers.end();
      const auto mark = turn::seam::executable_mark(*request);
      if (!mark) {
        // Asked and not answered yet: the user decides first.
        if (asked.contains(request->id) && !has_answer) continue;
        pending.push_back({*request, ToolDisposition::unapproved()});
      } else if (*mark) {
        pending.push_back({*request, ToolDisposition::executable()});
      } else if (!asked.contains(request->id)) {
        pending.push_back({*request, ToolDisposition::declined()});
      } else if (has_answer && !turn::allows(answer->second)) {
        pending.push_back({*request, ToolDisposition::declined()});
      }
      // Otherwise the question waits for its answer, or an allowing answer
      // waits for the approval operation to turn the mark.
    }
  }
  return pending;
}

std::vector<PendingToolRequest> pending_advertised_tool_requests(std::span<const Message> messages) {
  std::vector<PendingToolRequest> advertised;
  for (auto& pending : pending_tool_requests(messages))
    if (request_was_advertised(messages, pending.request)) advertised.push_back(std::move(pending));
  return advertised;
}

}  // namespace nuvex::turn::machine
