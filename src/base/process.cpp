#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <utility>

#include "base/fd.hpp"

extern char** environ;

namespace nuvex::base {

namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Error failure(ProcessFailure kind, std::string message) { return Error::of(kind, std::move(message)); }

Error os_failure(ProcessFailure kind, int err) { return failure(kind, os_error_text(err)); }

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_failure(ProcessFailure::Spawn, errno));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn's attribute and file-action objects need explicit destruction.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<pid_t> spawn(const ProcessSpec& spec, int stdout_fd, int stderr_fd) {
  SpawnSetup s;
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, stdout_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, stderr_fd, 2);
  // Descriptors that other code opened without O_CLOEXEC stop here too.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc == 0 && spec.cwd) rc = posix_spawn_file_actions_addchdir_np(&s.actions, spec.cwd->c_str());

  // Signals this process ignores (SIGPIPE, typically) would stay ignored
  // across exec, and a blocked mask would be inherited too.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc != 0) return std::unexpected(os_failure(ProcessFailure::Spawn, rc));

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawnp(&pid, spec.program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(os_failure(ProcessFailure::Spawn, rc));
  return pid;
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

struct Capture {
  Fd fd;
  std::string* data;
  bool* truncated;
  std::size_t limit;

  // Closes `fd` at the end of the stream (or on a read error, which ends it the same way).
  void drain() {
    char buf[65536];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      fd.reset();
      return;
    }
    std::size_t room = limit - std::min(limit, data->size());
    std::size_t take = std::min(room, static_cast<std::size_t>(n));
    data->append(buf, take);
    if (take < static_cast<std::size_t>(n)) *truncated = true;
  }
};

}  // namespace

ExitStatus ExitStatus::from_wait_status(int wait_status) {
  ExitStatus s;
  if (WIFEXITED(wait_status)) {
    s.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    s.signal = WTERMSIG(wait_status);
    s.core_dumped = WCOREDUMP(wait_status);
  }
  return s;
}

std::string ExitStatus::to_string() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (!signal) return "unknown exit status";
  const char* abbrev = sigabbrev_np(*signal);
  std::string text = abbrev ? fmt::format("signal: {} (SIG{})", *signal, abbrev) : fmt::format("signal: {}", *signal);
  if (core_dumped) text += " (core dumped)";
  return text;
}

Result<ProcessOutput> run_process(const ProcessSpec& spec, const CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(failure(ProcessFailure::Cancelled, "process cancelled"));
  const Deadline deadline = spec.timeout ? deadline_after(*spec.timeout) : Deadline{};

  auto [out_r, out_w] = NUVEX_TRY(make_pipe());
  auto [err_r, err_w] = NUVEX_TRY(make_pipe());
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return std::unexpected(os_failure(ProcessFailure::Spawn, errno));

  const pid_t pid = NUVEX_TRY(spawn(spec, out_w.get(), err_w.get()));
  // Only the child may hold the write ends, or EOF would never come.
  out_w.reset();
  err_w.reset();

  // Without a pidfd (old kernels) the exit is noticed by polling waitpid.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  ProcessOutput result;
  Capture out{std::move(out_r), &result.stdout_data, &result.stdout_truncated, spec.output_limit};
  Capture err{std::move(err_r), &result.stderr_data, &result.stderr_truncated, spec.output_limit};
  bool exited = false;
  int wait_status = 0;

  // Unregistered (by destruction) before `wake` closes.
  CancelRegistration reg = token.on_cancel([fd = wake.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  auto abandon = [&](Error e) -> Result<ProcessOutput> {
    // The group outlives a reaped leader while any member lives, and its id
    // cannot be reused meanwhile, so this is safe even after the child exited.
    ::kill(-pid, SIGKILL);
    if (!exited) wait_blocking(pid);
    return std::unexpected(std::move(e));
  };

  while (out.fd.valid() || err.fd.valid() || !exited) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return abandon(failure(ProcessFailure::TimedOut, "process timed out"));
      timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    if (!exited && !pidfd.valid()) timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);

    pollfd fds[4];
    nfds_t n = 0;
    auto watch = [&](int fd) {
      fds[n] = {fd, POLLIN, 0};
      return static_cast<int>(n++);
    };
    watch(wake.get());
    const int out_i = out.fd.valid() ? watch(out.fd.get()) : -1;
    const int err_i = err.fd.valid() ? watch(err.fd.get()) : -1;
    const int pid_i = !exited && pidfd.valid() ? watch(pidfd.get()) : -1;

    int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return abandon(os_failure(ProcessFailure::Io, errno));
    }
    if (fds[0].revents != 0 || token.is_cancelled())
      return abandon(failure(ProcessFailure::Cancelled, "process cancelled"));
    if (out_i >= 0 && fds[out_i].revents != 0) out.drain();
    if (err_i >= 0 && fds[err_i].revents != 0) err.drain();
    if (!exited && (pid_i < 0 || fds[pid_i].revents != 0)) {
      pid_t r = ::waitpid(pid, &wait_status, WNOHANG);
      if (r == pid) {
        exited = true;
      } else if (r < 0 && errno != EINTR) {
        // Reaped elsewhere (SIGCHLD set to SIG_IGN): the status is lost.
        exited = true;
        return abandon(os_failure(ProcessFailure::Io, errno));
      }
    }
  }
  result.status = ExitStatus::from_wait_status(wait_status);
  return result;
}

}  // namespace nuvex::base
