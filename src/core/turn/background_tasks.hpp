#pragma once

// Work the agent starts that no turn waits for, such as naming a session.
// The program cancels it and waits for it before it exits, so none of it
// runs on while process-wide state (the HTTP library, logging, static
// tables) is being torn down.
//
// Threading: both functions may be called from any thread.

#include <functional>

#include "base/cancellation.hpp"

namespace nuvex::turn {

// Runs `work` on the task pool with a token that `finish_background_tasks`
// cancels. Once finishing has begun, new work is not started.
void spawn_background_task(std::move_only_function<void(const base::CancellationToken& token)> work);

// Cancels every background task and waits until each has returned.
void finish_background_tasks();

}  // namespace nuvex::turn
