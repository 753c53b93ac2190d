#pragma once

// A child program joined to this one by pipes (MCP servers, shell commands).
// The child runs in a process group of its own, or leads a session of its
// own, so that ending it ends whatever it started too.
//
// Ending a child never blocks the caller: dropping a `Child` hands its process
// group to one process-wide reaper thread, which closes nothing the caller
// still holds but, in order, waits `drop_grace` (1 s by default) for the child
// to leave by itself (its standard input is normally closed by then), sends
// SIGTERM to the group, waits 2 s more and sends SIGKILL to the group if any
// member is left, and reaps the direct child. Groups still alive when the
// process exits get SIGKILL. No zombie is left, and no descendant outlives
// the group's end. A program about to be ended by a signal, which runs no
// exit hooks, ends them beforehand with `end_all_children`.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/exit_status.hpp"
#include "base/fd.hpp"
#include "base/process_failure.hpp"

namespace nuvex::base {

// What one of the child's standard streams is joined to: a pipe, /dev/null,
// or this process's own stream of the same number.
enum class ChildStdio { Pipe, Null, Inherit };

// How long a group gets between SIGTERM and SIGKILL.
inline constexpr Clock::duration kGroupTermGrace = std::chrono::seconds(2);

struct ChildSpec {
  // Searched on the PATH the child will have when it holds no '/'.
  std::string program;
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> cwd{};
  // As `ProcessSpec::cwd_fd`.
  int cwd_fd = -1;
  // The child's environment: this process's own, without the names in
  // `env_remove`, then `env_set` applied in order (so it may set a removed
  // name again).
  std::vector<std::string> env_remove{};
  std::vector<std::pair<std::string, std::string>> env_set{};
  ChildStdio stdin_io = ChildStdio::Pipe;
  ChildStdio stdout_io = ChildStdio::Pipe;
  ChildStdio stderr_io = ChildStdio::Pipe;
  // Lead a new session (setsid) rather than only a new group: the child has
  // no controlling terminal, so a program that wants one fails at once
  // instead of fighting this program's line editor for it.
  bool new_session = false;
  // Stay in this process's group instead of leading one: for a program that
  // takes over the terminal while this one waits (a job-control shell sends
  // Ctrl-C and Ctrl-Z to the foreground group, which must hold it). Such a
  // child is signalled by its own pid only, so what it starts is not ended
  // with it. Ignored with `new_session`.
  bool own_group = true;
  // How long a dropped child that has not exited gets before its group is
  // sent SIGTERM.
  Clock::duration drop_grace = std::chrono::seconds(1);
};

class Child {
 public:
  // Starts the program with its standard input, output and error on pipes.
  // Fails (typed `ProcessFailure::Spawn`, text like "No such file or
  // directory (os error 2)") when it cannot be executed; the failure of exec
  // itself is reported here, not as an exit status.
  static Result<Child> spawn(const ChildSpec& spec);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Hands the group to the reaper (see above). Does not block.
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes, each taken once (later calls give an
  // empty `Fd`, as does a stream on /dev/null). All are close-on-exec.
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // A descriptor that becomes readable when the direct child exits (a
  // pidfd). Owned by the child; valid until it is dropped.
  int exit_fd() const { return pidfd_.get(); }

  // Waits until the direct child has exited and reaps it. After a successful
  // wait the status is remembered and returned again.
  Expected<ExitStatus, WaitError> wait(const CancellationToken& token = {}, Deadline deadline = {});
  // The status when the child has exited (reaping it), else none.
  std::optional<ExitStatus> try_wait();

  // SIGKILL to the whole group now.
  void kill_group();
  // `sig` to the whole group; false when the group has ended (or the
  // signal failed).
  bool signal_group(int sig);
  // Whether any member of the group still runs (zombies do not count). Once
  // the direct child is reaped and nothing runs, the group counts as ended
  // for good and is never signalled again.
  bool group_alive();
  // Ends the group and waits for it: SIGTERM to the group, then SIGKILL once
  // `grace` has passed with any member still running; the direct child is
  // reaped. Its status (none only when the wait failed).
  std::optional<ExitStatus> terminate_group(Clock::duration grace = kGroupTermGrace);

 private:
  Child() = default;
  void hand_to_reaper() noexcept;

  pid_t pid_ = -1;
  Fd pidfd_;
  Fd stdin_;
  Fd stdout_;
  Fd stderr_;
  std::optional<ExitStatus> status_;
  Clock::duration drop_grace_ = std::chrono::seconds(1);
  bool own_group_ = true;
  // Set when the child was reaped with nothing left in its group: the id may
  // then be reused by a stranger, so the group is no longer signalled.
  bool group_ended_ = false;
};

// For a program about to end without exiting (by a signal): from now on no
// child starts (`Child::spawn` fails with "the program is ending"), and every
// group a live `Child` leads, or the reaper is still ending, gets SIGTERM,
// then SIGKILL once `grace` has passed with a member still running. Returns
// when each group has ended, or `grace` after that SIGKILL. Safe to call from any thread but
// not from a signal handler.
void end_all_children(Clock::duration grace = kGroupTermGrace);

}  // namespace nuvex::base
