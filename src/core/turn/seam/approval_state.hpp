#pragma once

// The tool-approval view of a turn's messages: which tool requests the
// model made (among the tools it was offered), which have a tool response,
// which the user was asked about and what the user answered, and from that
// which requests still await a decision and which answers await applying.
//
// A request's decision is kept in its `_meta` under "nuvex.executable": true
// lets the call run, false stops it. Only a boolean counts; anything else is
// no decision yet.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider_types/conversation/message.hpp"

namespace nuvex::turn::seam {

inline constexpr std::string_view EXECUTABLE_META_KEY = "nuvex.executable";

// The request's "nuvex.executable" mark; none when absent or not a boolean.
std::optional<bool> executable_mark(const conversation::ToolRequest& request);

// Whether the model was offered the request's tool: its call failed to
// parse, or the first assistant message holding its id has no operation
// notes, or that message's "llm" / "advertised_tools" note is an array
// holding its tool name. False when no assistant message holds the id.
bool request_was_advertised(std::span<const conversation::Message> messages, const conversation::ToolRequest& request);

// An answer of the user still to be applied to its request.
struct PendingResponse {
  std::string request_id;
  // None when the call failed to parse.
  std::optional<std::string> tool_name;
  std::optional<bool> executable;  // the request's current mark
  conversation::Permission permission;
  bool operator==(const PendingResponse&) const = default;
};

class ApprovalState {
 public:
  // A request counts when an assistant message holds it and it was
  // advertised (`request_was_advertised`).
  static ApprovalState from_messages(std::span<const conversation::Message> messages);

  // The counted requests, each id once, in message order.
  const std::vector<conversation::ToolRequest>& requests() const { return requests_; }

  bool has_tool_response(const std::string& request_id) const { return tool_responses_.contains(request_id); }
  // The answer given for the id (the latest, should there be several).
  std::optional<conversation::Permission> confirmation_response(const std::string& request_id) const;
  // The user was asked about the id, and it is one of the counted requests.
  bool has_confirmation_request(const std::string& request_id) const;
  // Some counted request without a tool response was asked about and
  // answered.
  bool has_unapplied_confirmation_response() const;

  // The counted requests that await a decision, in order: no tool response,
  // no question, no answer, not run outside the agent, a call that parsed,
  // and no boolean mark yet. A request is decided once: whatever the
  // decision, it gets a mark.
  std::vector<conversation::ToolRequest> pending_requests() const;

  // One entry per counted request without a tool response that has an
  // answer, in order.
  std::vector<PendingResponse> responses() const;

 private:
  std::vector<conversation::ToolRequest> requests_;
  std::set<std::string> tool_responses_;
  std::set<std::string> confirmation_requests_;
  std::map<std::string, conversation::Permission> confirmation_responses_;
};

}  // namespace nuvex::turn::seam
