#pragma once

// The per-turn settings a caller hands the agent, the recipe's retry block
// under the agents' names, and what the retry procedure tells the turn loop.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/record.hpp"
#include "core/recipe/retry_config.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::agents::types {

// The retry block lives with the recipe records; these names keep the
// agents' spelling of it.
using RetryConfig = recipe::RetryConfig;
using SuccessCheck = recipe::SuccessCheck;
using recipe::from_json;
using recipe::to_json;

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
  // until the user's answer arrives through the turn's `TurnHandle`,
  // so the message must reach the consumer without waiting for the
  // procedure to return (a loop that runs as a stream producer sends it to
  // its sink). Without it, a command that needs approval is refused. False:
  // the consumer is gone, and the command is refused without waiting.
  std::function<bool(conversation::Message)> emit;
};

}  // namespace nuvex::agents
