#include "mcp_servers/computercontroller/pdf/bounded_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/fd.hpp"

namespace nuvex::mcp_servers::computercontroller::pdf {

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

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The processor time used so far, in whole seconds rounded up.
rlim_t cpu_seconds_used() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const long long micros = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
                           usage.ru_stime.tv_usec;
  return static_cast<rlim_t>((micros + 999999) / 1000000);
}

[[noreturn]] void run_child(int pages, const std::function<std::string(int)>& read, const TextBounds& bounds, int out) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (const std::size_t now = address_space(); now > 0) {
    const rlimit memory{static_cast<rlim_t>(now + bounds.memory_bytes), static_cast<rlim_t>(now + bounds.memory_bytes)};
    ::setrlimit(RLIMIT_AS, &memory);
  }
  rlimit cpu{};
  ::getrlimit(RLIMIT_CPU, &cpu);
  int code = 0;
  try {
    for (int i = 0; i < pages; ++i) {
      // Each page gets its own time: the soft limit, past which the kernel
      // sends SIGXCPU, moves on from what the pages before it used.
      rlimit page = cpu;
      page.rlim_cur = cpu_seconds_used() + static_cast<rlim_t>(bounds.page_cpu_seconds);
      if (cpu.rlim_max != RLIM_INFINITY && page.rlim_cur > cpu.rlim_max) page.rlim_cur = cpu.rlim_max;
      ::setrlimit(RLIMIT_CPU, &page);
      const std::string text = read(i);
      const std::uint64_t size = text.size();
      char header[sizeof size];
      std::memcpy(header, &size, sizeof size);
      if (!write_all(out, header, sizeof header) || !write_all(out, text.data(), text.size())) break;
    }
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

// The pages complete in `bytes` (length-prefixed texts); what follows the
// last complete one stays in `bytes`.
void take_pages(std::string& bytes, std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (;;) {
    std::uint64_t size = 0;
    if (bytes.size() - at < sizeof size) break;
    std::memcpy(&size, bytes.data() + at, sizeof size);
    if (bytes.size() - at - sizeof size < size) break;
    texts.emplace_back(bytes, at + sizeof size, size);
    at += sizeof size + size;
  }
  bytes.erase(0, at);
}

}  // namespace

base::Result<std::vector<std::string>> read_pages_bounded(int pages, const std::function<std::string(int)>& read,
                                                          const TextBounds& bounds) {
  std::vector<std::string> texts;
  if (pages <= 0) return texts;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(fmt::format("the text reader cannot start: {}", std::strerror(errno)));
  base::Fd read_end(fds[0]);
  base::Fd write_end(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return base::fail(fmt::format("the text reader cannot start: {}", std::strerror(errno)));
  if (pid == 0) {
    ::close(read_end.release());
    run_child(pages, read, bounds, write_end.get());
  }
  write_end.reset();

  // The page being read when the child stopped is the one after those in.
  const auto page_now = [&] { return texts.size() + 1; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bounds.wall_seconds);
  std::string pending;
  std::size_t total = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end_child(pid);
      return base::fail(fmt::format("reading the text of page {} takes more than {} seconds", page_now(),
                                    bounds.wall_seconds));
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      const int error = errno;
      end_child(pid);
      return base::fail(fmt::format("the text reader failed: {}", std::strerror(error)));
    }
    if (ready <= 0) continue;
    const ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    if (total > bounds.text_bytes + static_cast<std::size_t>(pages) * sizeof(std::uint64_t)) {
      end_child(pid);
      return base::fail(fmt::format("the text of the PDF is longer than {} bytes", bounds.text_bytes));
    }
    pending.append(buf.data(), static_cast<std::size_t>(n));
    take_pages(pending, texts);
  }
  // The pipe closes as the child ends, so this wait is short.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::fail(fmt::format("the text reader failed: {}", std::strerror(errno)));
  }
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL))
    return base::fail(fmt::format("reading the text of page {} takes more than {} seconds of processing", page_now(),
                                  bounds.page_cpu_seconds));
  if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemory)
    return base::fail(fmt::format("reading the text of page {} takes more than {} MiB of memory", page_now(),
                                  bounds.memory_bytes >> 20));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || static_cast<int>(texts.size()) != pages)
    return base::fail(fmt::format("the text reader failed on page {}", page_now()));
  return texts;
}

}  // namespace nuvex::mcp_servers::computercontroller::pdf
