#pragma once

// How a reply's failures are reported and decided: the report of an error
// item of the agent's event stream, and whether a finished reply counts as
// a failed run.

#include <optional>

#include "base/error.hpp"
#include "provider_types/conversation/conversation.hpp"

namespace nuvex::cli {

// Where an error item of the agent's event stream is reported.
enum class AgentErrorReport {
  // "Error: " and the text on standard error (a context overflow also shown
  // as a notice, since the agent should have compacted before it happened):
  // an interactive reply, after which the loop goes on.
  Terminal,
  // At once, as an error line of the stream-json form.
  StreamEvent,
  // Not now: the error ends a run nobody watches, and the program prints a
  // failed run's error once, as it exits.
  RunError,
};

void handle_agent_error(const base::Error& error, AgentErrorReport report);

// The error a reply ends with: none for an interactive reply (the loop goes
// on); else the turn error, then "Headless run interrupted" for a cancelled
// reply, then the first error block of the conversation's last message.
std::optional<base::Error> headless_run_error(bool interactive, bool cancelled,
                                              const std::optional<base::Error>& turn_error,
                                              const conversation::Conversation& messages);

}  // namespace nuvex::cli
