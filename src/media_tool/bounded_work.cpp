#include "media_tool/bounded_work.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <vector>

#include "media_tool/confine.hpp"

namespace vestrel {

namespace {

constexpr int kOutOfMemory = 3;

// The process's address space now, in bytes; 0 when the system does not say.
std::size_t address_space() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long pages = 0;
  const bool read = std::fscanf(f, "%lu", &pages) == 1;
  std::fclose(f);
  return read ? pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void run_child(const std::function<Result<std::string>()>& work, const WorkBounds& bounds, int out) {
  const rlimit cpu{static_cast<rlim_t>(bounds.cpu_seconds), static_cast<rlim_t>(bounds.cpu_seconds)};
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CPU, &cpu);
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (const std::size_t now = address_space(); now > 0) {
    const rlimit memory{static_cast<rlim_t>(now + bounds.memory_bytes), static_cast<rlim_t>(now + bounds.memory_bytes)};
    ::setrlimit(RLIMIT_AS, &memory);
  }
  int code = 0;
  try {
    auto result = work();
    // A leading byte tells the answer from a failure of the work's own.
    write_all(out, result ? "+" + *result : "-" + result.error().description);
  } catch (const std::bad_alloc&) {
    code = kOutOfMemory;
  } catch (...) {
    code = 1;
  }
  // Nothing of the parent's (buffers, exit handlers) is run twice.
  ::_exit(code);
}

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::string> run_bounded(const std::function<Result<std::string>()>& work, const WorkBounds& bounds,
                                const std::string& what, const std::string& broken) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return fail(system_error_text(errno));
  if (pid == 0) {
    read_end = Fd();
    run_child(work, bounds, write_end.get());
  }
  write_end = Fd();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bounds.wall_seconds);
  std::string out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end_child(pid);
      return fail(what + " exceeds " + std::to_string(bounds.wall_seconds) + " seconds");
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      end_child(pid);
      return fail(system_error_text(errno));
    }
    if (ready <= 0) continue;
    const ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > bounds.result_bytes + 1) {
      end_child(pid);
      return fail(what + " exceeds " + std::to_string(bounds.result_bytes >> 20) + " MiB of output");
    }
  }
  // The pipe closes as the child ends, so this wait is short.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(system_error_text(errno));
  }
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL))
    return fail(what + " exceeds " + std::to_string(bounds.cpu_seconds) + " seconds of processing");
  if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemory)
    return fail(what + " exceeds " + std::to_string(bounds.memory_bytes >> 20) + " MiB of memory");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return fail(broken);
  if (out[0] == '-') return fail(out.substr(1));
  return out.substr(1);
}

}  // namespace vestrel
