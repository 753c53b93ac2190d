#pragma once

// The per-turn settings a caller hands the agent, the retry block a recipe
// may carry (success checks that must pass once the agent finishes, with an
// optional clean-up command run before each rerun), and what the retry
// procedure tells the turn loop.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/record.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::agents::types {

// One success check, written {"type": "Shell", "command": ...}. "Shell" is
// the only kind: a command line run by `sh -c` that passes on exit status 0.
struct SuccessCheck {
  enum class Type { Shell };
  Type type = Type::Shell;
  std::string command;
  bool operator==(const SuccessCheck&) const = default;
};

struct RetryConfig {
  // How many times the turn may run again.
  std::uint32_t max_retries = 0;
  // All must pass; may be empty.
  std::vector<SuccessCheck> checks;
  // Run before each rerun.
  std::optional<std::string> on_failure;
  // Limit of each success check, in seconds.
  std::optional<std::uint64_t> timeout_seconds;
  // Limit of the `on_failure` command, in seconds.
  std::optional<std::uint64_t> on_failure_timeout_seconds;

  // The first rule the block breaks, as the error's message: a zero
  // `max_retries`, then a zero `timeout_seconds`, then a zero
  // `on_failure_timeout_seconds`.
  base::Result<void> validate() const;

  bool operator==(const RetryConfig&) const = default;
};

// Keys in the order max_retries, checks, on_failure, timeout_seconds,
// on_failure_timeout_seconds; absent optional fields are left out.
base::Json to_json(const SuccessCheck& check);
base::Json to_json(const RetryConfig& config);
base::Result<SuccessCheck> from_json(base::Json& v, base::Tag<SuccessCheck>);
base::Result<RetryConfig> from_json(base::Json& v, base::Tag<RetryConfig>);

// The settings of one turn, filled by its caller; no stored form.
struct SessionConfig {
  // Every store access, hook and confirmation of the turn is keyed by it.
  std::string id;
  // Set when a scheduled job runs the turn.
  std::optional<std::string> schedule_id;
  // The most model calls the turn may make; the configured default when
  // absent.
  std::optional<std::uint32_t> max_turns;
  // The recipe's retry block; absent for ordinary chats.
  std::optional<RetryConfig> retry_config;
};

}  // namespace nuvex::agents::types

namespace nuvex::agents {

// What the retry procedure tells the loop.
struct RetryOutcome {
  enum class Kind {
    // The turn has no retry block.
    Skipped,
    // Every success check exited with status 0 (also when there are none).
    SuccessChecksPassed,
    // A check failed, the clean-up ran and the conversation was rewound: the
    // loop runs the turn again.
    Retried,
    // A check failed and no rerun is left; `message` is for the user.
    MaxAttemptsExceeded,
  };
  Kind kind = Kind::Skipped;
  // The assistant message of MaxAttemptsExceeded, none otherwise.
  std::optional<conversation::Message> message;
};

// What the retry procedure needs of the turn that runs it.
struct RetryTurn {
  // Cancels a running command (its process group is killed) and a wait for
  // the user's approval; the procedure then fails.
  base::CancellationToken token;
  // Hands a message to the turn's consumer: the loop yields it as a Message
  // event. Called on the procedure's thread, and the procedure then blocks
  // until the user's answer arrives through `Agent::submit_tool_confirmation`,
  // so the message must reach the consumer without waiting for the
  // procedure to return (a loop that runs as a stream producer sends it to
  // its sink). Without it, a command that needs approval is refused. False:
  // the consumer is gone, and the command is refused without waiting.
  std::function<bool(conversation::Message)> emit;
};

}  // namespace nuvex::agents
