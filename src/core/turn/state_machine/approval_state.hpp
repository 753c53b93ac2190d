#pragma once

// The tool-approval view of a turn's messages: which tool requests the
// model made (among the tools it was offered), which have a tool response,
// which the user was asked about and what the user answered.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "provider_types/conversation/message.hpp"

namespace nuvex::turn::state_machine {

class ApprovalState {
 public:
  // A request counts when an assistant message holds it and it was
  // advertised: its call failed to parse, or the first assistant message
  // holding its id has no operation notes, or that message's "llm" /
  // "advertised_tools" note is an array holding its tool name.
  static ApprovalState from_messages(std::span<const conversation::Message> messages);

  // The counted requests, each id once, in message order.
  const std::vector<conversation::ToolRequest>& requests() const { return requests_; }

  bool has_tool_response(const std::string& request_id) const { return tool_responses_.contains(request_id); }
  // The answer given for the id (the latest, should there be several).
  std::optional<conversation::Permission> confirmation_response(const std::string& request_id) const;
  // The user was asked about the id, and it is one of the counted requests.
  bool has_confirmation_request(const std::string& request_id) const;

 private:
  std::vector<conversation::ToolRequest> requests_;
  std::set<std::string> tool_responses_;
  std::set<std::string> confirmation_requests_;
  std::map<std::string, conversation::Permission> confirmation_responses_;
};

}  // namespace nuvex::turn::state_machine
