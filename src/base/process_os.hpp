#pragma once

// The operating-system steps that `run_process` and `Child` share: starting a
// program in a process group of its own, watching it through a pidfd, and
// waking a poll loop on cancellation. Not for use outside these two.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process_failure.hpp"

namespace nuvex::base::detail {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);
Error os_failure(ProcessFailure kind, int err);

// This process's environment without the names in `remove`, then with each
// pair of `set` applied in order (so a removed name may be set again).
class Environment {
 public:
  Environment(const std::vector<std::string>& remove, const std::vector<std::pair<std::string, std::string>>& set);
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  // Valid while this object lives.
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> envp_;
};

// A pipe whose two ends (read, write) are close-on-exec.
Result<std::pair<Fd, Fd>> make_pipe();

struct LaunchSpec {
  // Searched like execvp does when it holds no '/', but on the PATH of `envp`
  // and never handed to a shell; otherwise a path, a relative one resolving
  // against `cwd` when that is set.
  const std::string& program;
  const std::vector<std::string>& args;
  const std::optional<std::filesystem::path>& cwd;
  // Changed into first when not -1.
  int cwd_fd = -1;
  char* const* envp;
  // Become the child's fd 0, 1, 2; kNullFd gives /dev/null and kInheritFd
  // leaves this process's own.
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  // Lead a new session rather than only a new group.
  bool new_session = false;
  // Without `new_session`: lead a new group, else stay in this one.
  bool own_group = true;
};

inline constexpr int kNullFd = -1;
inline constexpr int kInheritFd = -2;

// Starts the program in a new process group (or session) whose id is its pid
// (or, without `own_group`, in this process's group), with only
// fds 0, 1 and 2 open, default signal dispositions and an empty signal mask.
// A program that cannot be executed fails here (ProcessFailure::Spawn).
Result<pid_t> launch(const LaunchSpec& spec);

// A pidfd for `pid` (Linux 5.3 or later).
Result<Fd> open_pidfd(pid_t pid);

// Reaps `pid`, blocking until it has exited; the raw wait status.
int reap_blocking(pid_t pid);

// The poll() timeout until `deadline`: -1 for none, never negative otherwise.
int poll_timeout_ms(Deadline deadline);

// A descriptor that becomes readable once `token` is cancelled, so a poll
// loop wakes at once. `fd()` is -1 when no eventfd could be made (errno tells
// why); the loop must then poll the token itself.
class CancelWake {
 public:
  explicit CancelWake(const CancellationToken& token);
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  // Declared after `fd_` so the callback is unregistered before the fd closes.
  CancelRegistration reg_;
};

}  // namespace nuvex::base::detail
