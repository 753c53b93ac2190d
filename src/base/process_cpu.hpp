#pragma once

// The CPU time a process group has used, read from /proc: how a program that
// writes nothing is told apart from one that is hung.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <unordered_map>

namespace nuvex::base {

// Looks at one group again and again. The first look reads every process's
// stat to find the members; later ones read the members' and those of
// processes that appeared since (a process joins a group only as it starts),
// so a look costs one listing of /proc and a few reads. Not thread-safe.
class GroupCpuClock {
 public:
  explicit GroupCpuClock(pid_t pgid) : pgid_(pgid) {}

  // The user and system time of every process whose group is `pgid`, each
  // with the time of the children it has waited for: a member's time stays
  // counted after it exits, so long as a member reaps it. Processes that
  // left the group (a new session of their own) do not count. None when
  // /proc cannot be read.
  std::optional<std::chrono::nanoseconds> used();

 private:
  pid_t pgid_;
  // Every process of the last listing: whether it was in the group.
  std::unordered_map<pid_t, bool> seen_;
};

}  // namespace nuvex::base
