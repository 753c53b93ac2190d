#pragma once

// How long a turn waits for the final output of a recipe that asks for a
// structured response. Both turn engines count the model's failed attempts
// at it: a reply that stops without handing it over (the model is reminded)
// and a call whose answer is refused (the model reads why). After as many
// failed attempts as there are reminders, the next one shows it will not
// come, and the turn ends in error: every further model call would be paid
// for and end the same way. A turn that runs into its turn limit before the
// output came ends in error too.

#include <cstdint>
#include <string>

namespace nuvex::agents {

// Failed attempts a turn lets pass before it gives up on the final output.
inline constexpr std::uint32_t MAX_FINAL_OUTPUT_REMINDERS = 3;

namespace final_output_tool {

// How the last attempt failed.
enum class FinalOutputMiss {
  // The reply ended without calling the tool.
  NotCalled,
  // The call's answer was refused: it does not match the schema, or a hook
  // denied the call.
  Refused,
};

// The error the turn ends with once the attempts are used up.
std::string final_output_missing_message(FinalOutputMiss last = FinalOutputMiss::NotCalled);
// The error a turn ends with that reached its limit of `max_turns` model
// calls before the final output came.
std::string final_output_turn_limit_message(std::uint64_t max_turns);

}  // namespace final_output_tool

}  // namespace nuvex::agents
