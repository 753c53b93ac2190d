#pragma once

// The turn's readings of a stored conversation, kept under their old names
// for the callers in the agent; they live in the engine library.

#include "agent_engine/operation.hpp"

namespace nuvex::turn::seam::operation {

using agent_engine::operation::ends_turn;
using agent_engine::operation::last_effective_role;
using agent_engine::operation::messages_since_kickoff;
using agent_engine::operation::trailing_error;

}  // namespace nuvex::turn::seam::operation
