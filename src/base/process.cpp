#include "base/process.hpp"

#include <fcntl.h>
#include <paths.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/child.hpp"
#include "base/fd.hpp"
#include "base/process_os.hpp"
#include "base/sigpipe_guard.hpp"
#include "base/utf8.hpp"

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
  const detail::CancelWake wake(token);
  if (wake.fd() < 0) return std::unexpected(detail::os_failure(ProcessFailure::Spawn, errno));

  // A discarded stream gets no pipe: the child writes to /dev/null.
  auto io = [](OutputMode mode) { return mode == OutputMode::Discard ? ChildStdio::Null : ChildStdio::Pipe; };
  Child child = NUVEX_TRY(Child::spawn({.program = spec.program,
                                        .args = spec.args,
                                        .cwd = spec.cwd,
                                        .cwd_fd = spec.cwd_fd,
                                        .env_remove = spec.env_remove,
                                        .env_set = spec.env_set,
                                        .stdin_io = spec.stdin_data ? ChildStdio::Pipe : ChildStdio::Null,
                                        .stdout_io = io(spec.stdout_mode),
                                        .stderr_io = io(spec.stderr_mode),
                                        .drop_grace = Clock::duration::zero()}));

  ProcessOutput result;
  Capture out{child.take_stdout(), &result.stdout_data, &result.stdout_truncated, spec.output_limit,
              spec.stdout_mode == OutputMode::Tail};
  Capture err{child.take_stderr(), &result.stderr_data, &result.stderr_truncated, spec.output_limit,
              spec.stderr_mode == OutputMode::Tail};
  std::optional<ExitStatus> status;

  // The input is fed from the same loop that drains the outputs, so a child
  // that writes before it reads cannot deadlock against us.
  Fd in = spec.stdin_data ? child.take_stdin() : Fd{};
  std::string_view pending = spec.stdin_data ? std::string_view(*spec.stdin_data) : std::string_view{};
  if (in.valid()) {
    const int flags = ::fcntl(in.get(), F_GETFL);
    if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK);
    if (pending.empty()) in.reset();
  }
  std::optional<SigpipeGuard> sigpipe;
  if (in.valid() && !SigpipeGuard::process_ignores_sigpipe()) sigpipe.emplace();
  auto feed = [&] {
    while (!pending.empty()) {
      const ssize_t n = ::write(in.get(), pending.data(), pending.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        if (n < 0 && errno == EPIPE && sigpipe) sigpipe->note_epipe();
        result.stdin_delivered = false;
        break;
      }
      pending.remove_prefix(static_cast<std::size_t>(n));
    }
    in.reset();
  };

  auto abandon = [&](Error e) -> Result<ProcessOutput> {
    // The group outlives a reaped leader while any member lives, so this
    // ends what the child left behind too.
    child.kill_group();
    [[maybe_unused]] auto ended = child.wait();
    return std::unexpected(std::move(e));
  };

  while (out.fd.valid() || err.fd.valid() || !status) {
    if (deadline && Clock::now() >= *deadline) return abandon(failure(ProcessFailure::TimedOut, "process timed out"));
    pollfd fds[5];
    nfds_t n = 0;
    auto watch = [&](int fd) {
      fds[n] = {fd, POLLIN, 0};
      return static_cast<int>(n++);
    };
    watch(wake.fd());
    const int out_i = out.fd.valid() ? watch(out.fd.get()) : -1;
    const int err_i = err.fd.valid() ? watch(err.fd.get()) : -1;
    const int exit_i = !status ? watch(child.exit_fd()) : -1;
    int in_i = -1;
    if (in.valid()) {
      fds[n] = {in.get(), POLLOUT, 0};
      in_i = static_cast<int>(n++);
    }

    int ready = ::poll(fds, n, detail::poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return abandon(detail::os_failure(ProcessFailure::Io, errno));
    }
    if (fds[0].revents != 0 || token.is_cancelled())
      return abandon(failure(ProcessFailure::Cancelled, "process cancelled"));
    if (out_i >= 0 && fds[out_i].revents != 0) out.drain();
    if (err_i >= 0 && fds[err_i].revents != 0) err.drain();
    if (in_i >= 0 && fds[in_i].revents != 0) feed();
    if (exit_i >= 0 && fds[exit_i].revents != 0) status = child.try_wait();
  }
  // A child that exited without reading all of its input did not get it.
  if (in.valid()) result.stdin_delivered = false;
  result.status = *status;
  return result;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace nuvex::base
