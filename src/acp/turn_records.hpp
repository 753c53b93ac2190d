#pragma once

// The records a prompt turn's operations of `NuvexAcpAgent` take and give:
// what the forwarding of a turn reports back, and what a permission request
// and its pending answer carry.

#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.hpp"
#include "base/json.hpp"
#include "core/turn/turn_handle.hpp"

namespace nuvex::acp {

struct ForwardOutcome {
  bool cancelled = false;
  // The last assistant message of the turn was cut at the output-token limit.
  bool output_limit_reached = false;
  bool operator==(const ForwardOutcome&) const = default;
};

// A confirmation the agent waits for: the tool request id, the tool, its
// arguments and the prompt to show.
struct PendingToolPermission {
  std::string id;
  std::string tool_name;
  base::Json arguments = base::Json::object();
  std::optional<std::string> prompt;
  bool operator==(const PendingToolPermission&) const = default;
};

// Where the client's answer goes: the port of the turn that asked (it
// names the session), and that turn's token, fired when the answer cannot
// be handed over.
struct PermissionAnswerContext {
  turn::TurnAnswers answers;
  std::optional<base::CancellationToken> run_token;
};

}  // namespace nuvex::acp
