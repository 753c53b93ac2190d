#pragma once

// Makes the state machine the agent's second turn engine. Called once when
// the program starts (never from a static initialiser); until then a reply
// that asks for the machine runs the classic loop.

namespace nuvex::turn::machine {

void register_state_machine_engine();

}  // namespace nuvex::turn::machine
