#pragma once

// Pulling a turn that nobody answers: a scheduled run, a message one agent
// sends another session, a subagent's task. Such a turn refuses its
// approvals itself (see unattended_approval.hpp), but a question that still
// reaches the stream (a permission rule, an inspector, an MCP server's form)
// would wait for ever, or until its own timeout; here each tool confirmation
// is denied once and each elicitation declined at once, and the turn goes on.

#include <functional>
#include <optional>

#include "base/error.hpp"
#include "core/turn/turn_handle.hpp"
#include "provider_types/conversation/message.hpp"
#include "turn_types/events.hpp"

namespace nuvex::turn {

// Why the stream of an unattended turn stopped early.
struct UnattendedFailure {
  base::Error error;
  // The turn was not cancelled yet when the stream failed: the failure is
  // the turn's own, not what a cancel left behind.
  bool while_live = false;
};

struct UnattendedRun {
  // Every message event that asks nothing, in order.
  std::function<void(const conversation::Message&)> on_message;
  // Every other event (a replaced conversation, usage, a notification), in
  // order with the messages.
  std::function<void(turn_types::AgentEvent&)> on_event;
  // Warns in the log of each question answered on nobody's behalf, for runs
  // whose log is all anyone reads afterwards.
  bool log_answers = false;
};

// Pulls `handle` until its turn ends, answering every question as above.
// Returns the error the stream stopped on; nothing when it simply ended.
std::optional<UnattendedFailure> run_unattended(TurnHandle& handle, const UnattendedRun& run = {});

}  // namespace nuvex::turn
