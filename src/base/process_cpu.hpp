#pragma once

// The CPU time a process group has used, read from /proc: how a program that
// writes nothing is told apart from one that is hung.

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace nuvex::base {

// The user and system time of every process whose group is `pgid`, each
// with the time of the children it has waited for: a member's time stays
// counted after it exits, so long as a member reaps it. Processes that left
// the group (a new session of their own) do not count. None when /proc
// cannot be read.
std::optional<std::chrono::nanoseconds> group_cpu_time(pid_t pgid);

}  // namespace nuvex::base
