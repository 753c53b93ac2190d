#include "base/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <thread>

#include "base/process_os.hpp"

namespace nuvex::base {

namespace {

using namespace std::chrono_literals;

// How long a dropped group gets between SIGTERM and SIGKILL.
constexpr Clock::duration kTermGrace = kGroupTermGrace;

// Whether anything of the group is left. The id stays reserved while the
// direct child is unreaped or any member lives; a group once seen empty may
// come back only as a stranger's that took the id, so it is never signalled
// again.
bool any_in_group(pid_t pgid) { return ::kill(-pgid, 0) == 0; }

// What signals go to: the group a child leads, or only the child itself when
// it stays in this process's group.
pid_t signal_target(pid_t pid, bool own_group) { return own_group ? -pid : pid; }
bool any_left(pid_t pid, bool own_group) { return ::kill(signal_target(pid, own_group), 0) == 0; }

// Whether a process of group `pgid` runs: unlike `group_alive`, zombies (an
// orphan that init has not reaped yet) do not count. Reads /proc, so it is
// asked only after `group_alive` said yes.
bool group_runs(pid_t pgid) {
  if (!any_in_group(pgid)) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool runs = false;
  char path[300];
  char buf[512];
  while (!runs) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    // "pid (comm) S ppid pgrp ...": comm may hold anything.
    const std::string_view line(buf, static_cast<std::size_t>(n));
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos) continue;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    const std::string rest(line.substr(close + 1));
    if (std::sscanf(rest.c_str(), " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    runs = pgrp == pgid && state != 'Z' && state != 'X';
  }
  ::closedir(proc);
  return runs;
}

// Ends the process groups of dropped children for the whole process, on one
// thread started when the first child is dropped; a group gets the sequence
// described in child.hpp. It also remembers every group a live `Child` leads,
// so that the exit hook can kill what is left.
//
// Locking: `mu_` guards `incoming_`, `groups_` and `started_` and is held only
// for bookkeeping, never across poll(), so handing over a child never waits
// for the thread. The entries being worked on belong to the thread alone.
// The exit hook takes `mu_` and only sends signals under it.
class Reaper {
 public:
  // Never destroyed: its detached thread may still run while static objects
  // are torn down at exit.
  static Reaper& instance() {
    static Reaper* reaper = [] {
      auto* r = new Reaper();
      std::atexit([] { Reaper::instance().kill_all(); });
      return r;
    }();
    return *reaper;
  }

  void track(pid_t pgid, bool own_group) {
    if (!own_group) return;
    std::lock_guard lk(mu_);
    groups_.insert(pgid);
  }

  // Held from before a child starts until it is tracked, so that `end_all`
  // misses none; none once the program is ending.
  std::optional<std::shared_lock<std::shared_mutex>> admit() {
    std::shared_lock gate(gate_);
    if (closed_) return std::nullopt;
    return gate;
  }

  void end_all(Clock::duration grace) {
    {
      std::lock_guard gate(gate_);
      closed_ = true;
    }
    std::vector<pid_t> groups;
    {
      std::lock_guard lk(mu_);
      groups.assign(groups_.begin(), groups_.end());
    }
    for (pid_t pgid : groups) ::kill(-pgid, SIGTERM);
    const auto await_end = [&groups](Clock::time_point until) {
      for (;;) {
        std::erase_if(groups, [](pid_t pgid) { return !group_runs(pgid); });
        if (groups.empty() || Clock::now() >= until) return;
        std::this_thread::sleep_for(20ms);
      }
    };
    await_end(Clock::now() + grace);
    if (groups.empty()) return;
    for (pid_t pgid : groups) ::kill(-pgid, SIGKILL);
    // A killed process still finishes the system call it is in (a file it
    // writes into a folder the caller removes next), so its end is awaited
    // too, briefly.
    await_end(Clock::now() + grace);
  }

  void untrack(pid_t pgid, bool own_group) {
    if (!own_group) return;
    std::lock_guard lk(mu_);
    groups_.erase(groups_.find(pgid));
  }

  void adopt(pid_t pid, bool own_group, Fd pidfd, bool reaped, Clock::duration grace) noexcept {
    try {
      std::lock_guard lk(mu_);
      if (!started_) {
        std::thread([this] { run(); }).detach();
        started_ = true;
      }
      incoming_.push_back(Entry{pid, own_group, std::move(pidfd), reaped, Stage::Grace, Clock::now() + grace});
    } catch (...) {
      // Without the thread the group can only be ended at once; the direct
      // child stays a zombie.
      ::kill(signal_target(pid, own_group), SIGKILL);
      return;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  enum class Stage {
    Grace,        // waiting for the direct child to leave by itself
    Terminating,  // SIGTERM sent to the group
    Reaping,      // the group was ended (or has left); waiting to reap the direct child
  };

  struct Entry {
    pid_t pid;  // also the group's id when it leads one
    bool own_group;
    Fd pidfd;
    bool reaped;
    Stage stage;
    Clock::time_point until;
  };

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void kill_all() noexcept {
    std::lock_guard lk(mu_);
    for (pid_t pgid : groups_) ::kill(-pgid, SIGKILL);
  }

  static void reap_if_exited(Entry& e) {
    int status = 0;
    const pid_t r = ::waitpid(e.pid, &status, WNOHANG);
    // ECHILD: reaped elsewhere (SIGCHLD ignored), which is as good.
    if (r == e.pid || (r < 0 && errno == ECHILD)) {
      e.reaped = true;
      e.pidfd.reset();
    }
  }

  // Moves `e` on as far as `now` allows; true once nothing is left to do.
  static bool advance(Entry& e, Clock::time_point now) {
    switch (e.stage) {
      case Stage::Grace:
        if (!e.reaped && now < e.until) return false;
        if (any_left(e.pid, e.own_group)) {
          ::kill(signal_target(e.pid, e.own_group), SIGTERM);
          e.stage = Stage::Terminating;
          e.until = now + kTermGrace;
          return false;
        }
        e.stage = Stage::Reaping;
        return e.reaped;
      case Stage::Terminating:
        if (now < e.until) return e.reaped && !any_left(e.pid, e.own_group);
        if (any_left(e.pid, e.own_group)) ::kill(signal_target(e.pid, e.own_group), SIGKILL);
        e.stage = Stage::Reaping;
        return e.reaped;
      case Stage::Reaping: return e.reaped;
    }
    return true;
  }

  void run() {
    std::vector<Entry> entries;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        for (Entry& e : incoming_) entries.push_back(std::move(e));
        incoming_.clear();
      }

      const Clock::time_point now = Clock::now();
      for (auto it = entries.begin(); it != entries.end();) {
        if (!it->reaped) reap_if_exited(*it);
        if (advance(*it, now)) {
          untrack(it->pid, it->own_group);
          it = entries.erase(it);
        } else {
          ++it;
        }
      }

      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      Deadline next;
      for (const Entry& e : entries) {
        if (!e.reaped) fds.push_back({e.pidfd.get(), POLLIN, 0});
        if (e.stage != Stage::Reaping) next = next ? std::min(*next, e.until) : e.until;
      }
      int timeout_ms = detail::poll_timeout_ms(next);
      // Without the eventfd a new entry is only noticed by looking again.
      if (!wake_.valid()) timeout_ms = timeout_ms < 0 ? 100 : std::min(timeout_ms, 100);
      if (::poll(fds.data(), fds.size(), timeout_ms) > 0 && fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
      }
    }
  }

  // Taken shared by every start, exclusively by `end_all`, which closes it.
  std::shared_mutex gate_;
  bool closed_ = false;
  std::mutex mu_;
  std::vector<Entry> incoming_;
  // A multiset: a finished entry's pid may already lead a new child's group.
  std::multiset<pid_t> groups_;
  bool started_ = false;
  const Fd wake_;
};

}  // namespace

void end_all_children(Clock::duration grace) { Reaper::instance().end_all(grace); }

Result<Child> Child::spawn(const ChildSpec& spec) {
  const auto admitted = Reaper::instance().admit();
  if (!admitted) return std::unexpected(Error::of(ProcessFailure::Spawn, "the program is ending"));
  // A stream on /dev/null or inherited gets no pipe.
  auto pipe_for = [](ChildStdio io) -> Result<std::pair<Fd, Fd>> {
    if (io != ChildStdio::Pipe) return std::pair<Fd, Fd>{};
    return detail::make_pipe();
  };
  auto [in_r, in_w] = NUVEX_TRY(pipe_for(spec.stdin_io));
  auto [out_r, out_w] = NUVEX_TRY(pipe_for(spec.stdout_io));
  auto [err_r, err_w] = NUVEX_TRY(pipe_for(spec.stderr_io));
  auto child_end = [](ChildStdio io, const Fd& fd) {
    if (io == ChildStdio::Inherit) return detail::kInheritFd;
    return fd.valid() ? fd.get() : detail::kNullFd;
  };
  const bool own_group = spec.new_session || spec.own_group;

  const detail::Environment env(spec.env_remove, spec.env_set);

  const pid_t pid = NUVEX_TRY(detail::launch({.program = spec.program,
                                              .args = spec.args,
                                              .cwd = spec.cwd,
                                              .cwd_fd = spec.cwd_fd,
                                              .envp = env.envp(),
                                              .stdin_fd = child_end(spec.stdin_io, in_r),
                                              .stdout_fd = child_end(spec.stdout_io, out_w),
                                              .stderr_fd = child_end(spec.stderr_io, err_w),
                                              .new_session = spec.new_session,
                                              .own_group = own_group}));
  auto pidfd = detail::open_pidfd(pid);
  if (!pidfd) {
    ::kill(signal_target(pid, own_group), SIGKILL);
    detail::reap_blocking(pid);
    return std::unexpected(std::move(pidfd).error().context("cannot watch the child (pidfd_open needs Linux 5.3)"));
  }
  Reaper::instance().track(pid, own_group);

  Child child;
  child.pid_ = pid;
  child.own_group_ = own_group;
  child.pidfd_ = std::move(*pidfd);
  child.stdin_ = std::move(in_w);
  child.stdout_ = std::move(out_r);
  child.stderr_ = std::move(err_r);
  child.drop_grace_ = spec.drop_grace;
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)),
      drop_grace_(other.drop_grace_),
      own_group_(other.own_group_),
      group_ended_(std::exchange(other.group_ended_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    hand_to_reaper();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
    drop_grace_ = other.drop_grace_;
    own_group_ = other.own_group_;
    group_ended_ = std::exchange(other.group_ended_, false);
  }
  return *this;
}

Child::~Child() { hand_to_reaper(); }

void Child::hand_to_reaper() noexcept {
  if (pid_ < 0) return;
  if (!group_ended_) Reaper::instance().adopt(pid_, own_group_, std::move(pidfd_), status_.has_value(), drop_grace_);
  pid_ = -1;
  pidfd_.reset();
  status_.reset();
  group_ended_ = false;
}

Expected<ExitStatus, WaitError> Child::wait(const CancellationToken& token, Deadline deadline) {
  if (status_) return *status_;
  if (pid_ < 0) return std::unexpected(WaitError::Closed);
  const detail::CancelWake wake(token);
  for (;;) {
    if (token.is_cancelled()) return std::unexpected(WaitError::Cancelled);
    if (auto status = try_wait()) return *status;
    if (deadline && Clock::now() >= *deadline) return std::unexpected(WaitError::TimedOut);
    int timeout_ms = detail::poll_timeout_ms(deadline);
    // Without the eventfd a cancel is only noticed by looking again.
    if (wake.fd() < 0) timeout_ms = timeout_ms < 0 ? 50 : std::min(timeout_ms, 50);
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
  }
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ < 0) return status_;
  int raw = 0;
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = ExitStatus::from_wait_status(raw);
  } else if (r < 0 && errno == ECHILD) {
    // Reaped elsewhere (SIGCHLD ignored): it has exited, how is lost.
    status_ = ExitStatus{};
  } else {
    return std::nullopt;
  }
  // Once empty, the group can only come back as a stranger's that took the id.
  // A child in this process's group is all there is to end once reaped.
  if (!own_group_ || !any_in_group(pid_)) {
    group_ended_ = true;
    Reaper::instance().untrack(pid_, own_group_);
  }
  return status_;
}

void Child::kill_group() { signal_group(SIGKILL); }

bool Child::signal_group(int sig) {
  return pid_ > 0 && !group_ended_ && ::kill(signal_target(pid_, own_group_), sig) == 0;
}

bool Child::group_alive() {
  if (pid_ < 0 || group_ended_) return false;
  if (own_group_ ? group_runs(pid_) : !try_wait().has_value()) return true;
  // Zombies of the group are not ours to reap; only the direct child is.
  if (try_wait() && !group_ended_) {
    group_ended_ = true;
    Reaper::instance().untrack(pid_, own_group_);
  }
  return false;
}

std::optional<ExitStatus> Child::terminate_group(Clock::duration grace) {
  if (pid_ < 0) return status_;
  signal_group(SIGTERM);
  const Clock::time_point until = Clock::now() + grace;
  // The direct child's exit wakes the wait at once; members it leaves behind
  // are looked for every 20 ms.
  while (Clock::now() < until) {
    if (!status_) {
      [[maybe_unused]] auto waited = wait({}, std::min(until, Clock::now() + 20ms));
      if (!status_) continue;
    }
    if (!group_alive()) break;
    std::this_thread::sleep_for(20ms);
  }
  if (group_alive()) signal_group(SIGKILL);
  if (!status_ && !wait()) return std::nullopt;
  // A killed member ends once the kernel next runs it, which is soon but not
  // at once; one stuck in uninterruptible sleep is not waited for long.
  const Clock::time_point killed_by = Clock::now() + 1s;
  while (group_alive() && Clock::now() < killed_by) std::this_thread::sleep_for(2ms);
  return status_;
}

}  // namespace nuvex::base
