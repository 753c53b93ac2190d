#include "base/process_cpu.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdint>
#include <string_view>

namespace nuvex::base {

namespace {

// Fields 14 to 17 of "pid (comm) state ppid pgrp ... utime stime cutime
// cstime ..." (clock ticks) when field 5 is `pgid`; comm may hold anything,
// so the fields are counted from its last ')'.
std::optional<std::uint64_t> ticks_in_group(std::string_view line, pid_t pgid) {
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  std::uint64_t ticks = 0;
  for (int field = 3; field <= 17; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const std::string_view word = rest.substr(0, rest.find(' '));
    rest.remove_prefix(word.size());
    if (field == 5 || field >= 14) {
      long long value = 0;
      const auto [end, err] = std::from_chars(word.data(), word.data() + word.size(), value);
      if (err != std::errc() || end != word.data() + word.size()) return std::nullopt;
      if (field == 5 && value != pgid) return std::nullopt;
      if (field >= 14 && value > 0) ticks += static_cast<std::uint64_t>(value);
    }
  }
  return ticks;
}

}  // namespace

std::optional<std::chrono::nanoseconds> group_cpu_time(pid_t pgid) {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::uint64_t ticks = 0;
  char path[300];
  char buf[1024];
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    if (auto own = ticks_in_group(std::string_view(buf, static_cast<std::size_t>(n)), pgid)) ticks += *own;
  }
  ::closedir(proc);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ticks * (1'000'000'000 / ticks_per_second)));
}

}  // namespace nuvex::base
