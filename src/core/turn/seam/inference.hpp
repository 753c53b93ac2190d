#pragma once

// What a turn engine reads off the end of a conversation when the model's
// answer came back empty; kept under its old name for the classic loop, it
// lives in the engine library.

#include "agent_engine/inference.hpp"

namespace nuvex::turn::seam::inference {

using agent_engine::inference::ends_with_successful_tool_response;

}  // namespace nuvex::turn::seam::inference
