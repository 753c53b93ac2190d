#include "base/process.hpp"

#include <paths.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/fd.hpp"
#include "base/process_os.hpp"

namespace nuvex::base {

namespace {

Error failure(ProcessFailure kind, std::string message) { return Error::of(kind, std::move(message)); }

struct Capture {
  Fd fd;
  std::string* data;
  bool* truncated;
  std::size_t limit;
  bool keep_tail;

  // Closes `fd` at the end of the stream (or on a read error, which ends it the same way).
  void drain() {
    char buf[65536];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      fd.reset();
      return;
    }
    const auto got = static_cast<std::size_t>(n);
    if (keep_tail) {
      // Oldest bytes go first; the buffer never holds more than `limit`.
      const std::size_t take = std::min(limit, got);
      const std::size_t keep = std::min(data->size(), limit - take);
      if (keep < data->size() || take < got) *truncated = true;
      data->erase(0, data->size() - keep);
      data->append(buf + (got - take), take);
      return;
    }
    std::size_t room = limit - std::min(limit, data->size());
    std::size_t take = std::min(room, got);
    data->append(buf, take);
    if (take < got) *truncated = true;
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

std::optional<std::filesystem::path> find_executable(std::string_view name) {
  auto executable = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return executable(path) ? std::optional<std::filesystem::path>(path) : std::nullopt;
  }
  const char* raw = std::getenv("PATH");
  const std::string_view dirs = raw != nullptr ? raw : _PATH_DEFPATH;
  for (std::size_t begin = 0;;) {
    const std::size_t end = std::min(dirs.find(':', begin), dirs.size());
    const std::string_view dir = dirs.substr(begin, end - begin);
    std::string candidate = dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
    if (executable(candidate)) return candidate;
    if (end == dirs.size()) return std::nullopt;
    begin = end + 1;
  }
}

Result<ProcessOutput> run_process(const ProcessSpec& spec, const CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(failure(ProcessFailure::Cancelled, "process cancelled"));
  const Deadline deadline = spec.timeout ? deadline_after(*spec.timeout) : Deadline{};

  // A discarded stream gets no pipe: the child writes to /dev/null.
  auto pipe_for = [](OutputMode mode) -> Result<std::pair<Fd, Fd>> {
    if (mode == OutputMode::Discard) return std::pair<Fd, Fd>{};
    return detail::make_pipe();
  };
  auto [out_r, out_w] = NUVEX_TRY(pipe_for(spec.stdout_mode));
  auto [err_r, err_w] = NUVEX_TRY(pipe_for(spec.stderr_mode));
  const detail::CancelWake wake(token);
  if (wake.fd() < 0) return std::unexpected(detail::os_failure(ProcessFailure::Spawn, errno));

  const detail::Environment env(spec.env_remove, spec.env_set);
  const pid_t pid = NUVEX_TRY(detail::launch({.program = spec.program,
                                              .args = spec.args,
                                              .cwd = spec.cwd,
                                              .envp = env.envp(),
                                              .stdin_fd = -1,
                                              .stdout_fd = out_w.valid() ? out_w.get() : -1,
                                              .stderr_fd = err_w.valid() ? err_w.get() : -1}));
  // Only the child may hold the write ends, or EOF would never come.
  out_w.reset();
  err_w.reset();

  // Without a pidfd (old kernels) the exit is noticed by polling waitpid.
  auto opened = detail::open_pidfd(pid);
  const Fd pidfd = opened ? std::move(*opened) : Fd();

  ProcessOutput result;
  Capture out{std::move(out_r), &result.stdout_data, &result.stdout_truncated, spec.output_limit,
              spec.stdout_mode == OutputMode::Tail};
  Capture err{std::move(err_r), &result.stderr_data, &result.stderr_truncated, spec.output_limit,
              spec.stderr_mode == OutputMode::Tail};
  bool exited = false;
  int wait_status = 0;

  auto abandon = [&](Error e) -> Result<ProcessOutput> {
    // The group outlives a reaped leader while any member lives, and its id
    // cannot be reused meanwhile, so this is safe even after the child exited.
    ::kill(-pid, SIGKILL);
    if (!exited) detail::reap_blocking(pid);
    return std::unexpected(std::move(e));
  };

  while (out.fd.valid() || err.fd.valid() || !exited) {
    if (deadline && Clock::now() >= *deadline) return abandon(failure(ProcessFailure::TimedOut, "process timed out"));
    int timeout_ms = detail::poll_timeout_ms(deadline);
    if (!exited && !pidfd.valid()) timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);

    pollfd fds[4];
    nfds_t n = 0;
    auto watch = [&](int fd) {
      fds[n] = {fd, POLLIN, 0};
      return static_cast<int>(n++);
    };
    watch(wake.fd());
    const int out_i = out.fd.valid() ? watch(out.fd.get()) : -1;
    const int err_i = err.fd.valid() ? watch(err.fd.get()) : -1;
    const int pid_i = !exited && pidfd.valid() ? watch(pidfd.get()) : -1;

    int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return abandon(detail::os_failure(ProcessFailure::Io, errno));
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
        return abandon(detail::os_failure(ProcessFailure::Io, errno));
      }
    }
  }
  result.status = ExitStatus::from_wait_status(wait_status);
  return result;
}

}  // namespace nuvex::base
