#pragma once

namespace nuvex::base {

// The typed cause of a failed run or start of a child program, so callers can
// tell a time-out from a program that could not be started.
enum class ProcessFailure { Spawn, Io, TimedOut, Cancelled };

}  // namespace nuvex::base
