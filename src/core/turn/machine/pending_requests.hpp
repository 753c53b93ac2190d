#pragma once

// The tool requests of a turn that still need an answer, with what the
// operations that answer tool calls may do with each. Read from the
// conversation at every step: a request is pending until its tool response
// exists, and whether it may run is its "nuvex.executable" mark (written by
// the approval operation) together with the user's answers.

#include <span>
#include <string>
#include <vector>

#include "core/turn/seam/approval_state.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::turn::machine {

struct ToolDisposition {
  enum class Kind {
    // Marked true: the call may run now.
    Executable,
    // Marked false and refused (by the inspectors or the user): answered
    // with the declined text.
    Declined,
    // The call's arguments did not parse; `error` is the parse error's
    // display text.
    Invalid,
    // No decision yet (no boolean mark): the call must not run. Outside
    // chat mode the approval operation decides it before anything runs;
    // in chat mode nothing is marked and it is answered as a skipped call.
    Unapproved,
  };
  Kind kind = Kind::Executable;
  std::string error;

  static ToolDisposition executable() { return {Kind::Executable, {}}; }
  static ToolDisposition declined() { return {Kind::Declined, {}}; }
  static ToolDisposition invalid(std::string error) { return {Kind::Invalid, std::move(error)}; }
  static ToolDisposition unapproved() { return {Kind::Unapproved, {}}; }
  bool operator==(const ToolDisposition&) const = default;
};

struct PendingToolRequest {
  conversation::ToolRequest request;
  ToolDisposition disposition;
  bool operator==(const PendingToolRequest&) const = default;
};

// The unanswered requests of the assistant messages, in conversation order.
// Not pending: run outside the agent, answered, or waiting for the user
// (asked and not answered, or marked false and answered with an allowing
// answer the approval operation has still to apply).
std::vector<PendingToolRequest> pending_tool_requests(std::span<const conversation::Message> messages);

using turn::seam::request_was_advertised;

// The pairs of `pending_tool_requests` whose request was advertised, in the
// same order.
std::vector<PendingToolRequest> pending_advertised_tool_requests(std::span<const conversation::Message> messages);

}  // namespace nuvex::turn::machine
