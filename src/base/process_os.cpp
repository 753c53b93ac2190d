#include "base/process_os.hpp"

#include <fcntl.h>
#include <paths.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

extern char** environ;

namespace nuvex::base::detail {

namespace {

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

// An error code, 0 on success.
int prepare(SpawnSetup& s, const LaunchSpec& spec) {
  auto connect = [&](int fd, int target, int null_flags) {
    if (fd == kInheritFd) return 0;
    return fd < 0 ? posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", null_flags, 0)
                  : posix_spawn_file_actions_adddup2(&s.actions, fd, target);
  };
  // First, while the descriptor is still open under its own number: the
  // redirections below may reuse it and closefrom drops it.
  int rc = spec.cwd_fd >= 0 ? posix_spawn_file_actions_addfchdir_np(&s.actions, spec.cwd_fd) : 0;
  if (rc == 0) rc = connect(spec.stdin_fd, 0, O_RDONLY);
  if (rc == 0) rc = connect(spec.stdout_fd, 1, O_WRONLY);
  if (rc == 0) rc = connect(spec.stderr_fd, 2, O_WRONLY);
  // Descriptors that other code opened without O_CLOEXEC stop here too.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc == 0 && spec.cwd) rc = posix_spawn_file_actions_addchdir_np(&s.actions, spec.cwd->c_str());

  // Signals this process ignores (SIGPIPE, typically) would stay ignored
  // across exec, and a blocked mask would be inherited too.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // glibc's posix_spawn runs the child with vfork semantics: it returns only
  // once the child has exec'd or failed, so the group exists by then and the
  // parent need not call setpgid itself.
  // A session leader also leads a new group of the same id; setpgid on it
  // would fail, so the two flags never go together.
  const bool new_group = !spec.new_session && spec.own_group;
  const short group = spec.new_session ? POSIX_SPAWN_SETSID : new_group ? POSIX_SPAWN_SETPGROUP : 0;
  if (rc == 0)
    rc = posix_spawnattr_setflags(&s.attr, static_cast<short>(group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  if (rc == 0 && new_group) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  return rc;
}

std::string_view path_of(char* const* envp) {
  for (char* const* e = envp; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return _PATH_DEFPATH;
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Error os_failure(ProcessFailure kind, int err) { return Error::of(kind, os_error_text(err)); }

Environment::Environment(const std::vector<std::string>& remove,
                         const std::vector<std::pair<std::string, std::string>>& set) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::ranges::find(remove, name_of(*e)) == remove.end()) entries_.emplace_back(*e);
  }
  for (const auto& [name, value] : set) {
    std::erase_if(entries_, [&](const std::string& entry) { return name_of(entry) == name; });
    entries_.push_back(name + "=" + value);
  }
  envp_.reserve(entries_.size() + 1);
  for (std::string& entry : entries_) envp_.push_back(entry.data());
  envp_.push_back(nullptr);
}

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_failure(ProcessFailure::Spawn, errno));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

Result<pid_t> launch(const LaunchSpec& spec) {
  SpawnSetup s;
  if (int rc = prepare(s, spec); rc != 0) return std::unexpected(os_failure(ProcessFailure::Spawn, rc));

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  auto start = [&](const char* path) { return ::posix_spawn(&pid, path, &s.actions, &s.attr, argv.data(), spec.envp); };

  if (spec.program.find('/') != std::string::npos) {
    if (int rc = start(spec.program.c_str()); rc != 0) return std::unexpected(os_failure(ProcessFailure::Spawn, rc));
    return pid;
  }
  if (spec.program.empty()) return std::unexpected(os_failure(ProcessFailure::Spawn, ENOENT));

  // posix_spawnp and execvp search this process's PATH, not the one the child
  // is given. Each candidate is tried by exec itself (in the child, after its
  // chdir), which is what execvp does: relative entries resolve against `cwd`
  // and a candidate that is not executable only counts when nothing is found.
  bool denied = false;
  std::string candidate;
  const std::string_view path = path_of(spec.envp);
  for (std::size_t begin = 0;;) {
    const std::size_t end = std::min(path.find(':', begin), path.size());
    const std::string_view dir = path.substr(begin, end - begin);
    // An empty entry is the current folder.
    candidate = dir.empty() ? spec.program : fmt::format("{}/{}", dir, spec.program);
    // A candidate under an absolute folder that does not exist would only
    // fail in the child; starting one costs a whole clone, so it is skipped.
    if (dir.starts_with('/') && ::access(candidate.c_str(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      if (end == path.size()) break;
      begin = end + 1;
      continue;
    }
    switch (const int rc = start(candidate.c_str())) {
      case 0: return pid;
      case EACCES: denied = true; break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT: break;
      default: return std::unexpected(os_failure(ProcessFailure::Spawn, rc));
    }
    if (end == path.size()) break;
    begin = end + 1;
  }
  return std::unexpected(os_failure(ProcessFailure::Spawn, denied ? EACCES : ENOENT));
}

Result<Fd> open_pidfd(pid_t pid) {
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) return std::unexpected(os_failure(ProcessFailure::Spawn, errno));
  return fd;
}

int reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

int poll_timeout_ms(Deadline deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

CancelWake::CancelWake(const CancellationToken& token) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) return;
  reg_ = token.on_cancel([fd = fd_.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
}

}  // namespace nuvex::base::detail
