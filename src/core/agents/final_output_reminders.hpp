#pragma once

// How long a turn waits for the final output of a recipe that asks for a
// structured response. Both turn engines remind a model that stops without
// handing it over; one that stops once more after the last reminder has
// shown it will not, and the turn ends in error: every further model call
// would be paid for and end the same way.

#include <cstdint>
#include <string>

namespace nuvex::agents {

// Reminders a turn gives before it gives up on the final output.
inline constexpr std::uint32_t MAX_FINAL_OUTPUT_REMINDERS = 3;

namespace final_output_tool {

// The error the turn then ends with.
std::string final_output_missing_message();

}  // namespace final_output_tool

}  // namespace nuvex::agents
