#pragma once

// Ctrl-C reaches the work in hand through the token its caller passes down.
// Work that runs where no such token reaches (a plugin's daily update,
// inside the skill search that a reply runs) takes this one: a token that
// the next interrupt cancels, so a child it waits on is ended at once
// rather than at its time limit.

#include "base/cancellation.hpp"

namespace nuvex::base {

// The token the next interrupt cancels.
CancellationToken next_interrupt_token();

// For the code that watches for Ctrl-C: cancels the token handed out so
// far and starts a fresh one for the work that comes after.
void deliver_interrupt();

}  // namespace nuvex::base
