#include "base/process_cpu.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/file.hpp"
#include "base/folder.hpp"

namespace nuvex::base {

namespace {

// Enough of a stat line for the fields read below, whatever the command's name.
constexpr std::size_t kStatPrefix = 1024;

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

std::optional<std::chrono::nanoseconds> GroupCpuClock::used() {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;
  auto proc = open_folder("/proc");
  if (!proc) return std::nullopt;
  auto names = list_folder(proc->get());
  if (!names) return std::nullopt;
  std::unordered_map<pid_t, bool> listed;
  std::uint64_t ticks = 0;
  for (const auto& name : *names) {
    pid_t pid = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (name.empty() || err != std::errc() || end != name.data() + name.size()) continue;
    // A process of another group stays out of this one: it could come in
    // only by moving itself into a group it did not start in, which no
    // program does. Only the members and the newcomers are read.
    if (const auto known = seen_.find(pid); known != seen_.end() && !known->second) {
      listed.emplace(pid, false);
      continue;
    }
    // A process that ended meanwhile is simply not counted.
    auto stat = open_at(proc->get(), name + "/stat", O_RDONLY);
    if (!stat) continue;
    auto line = read_to_end(stat->get(), kStatPrefix);
    if (!line) continue;
    const auto own = ticks_in_group(*line, pgid_);
    listed.emplace(pid, own.has_value());
    if (own) ticks += *own;
  }
  seen_ = std::move(listed);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ticks * (1'000'000'000 / ticks_per_second)));
}

}  // namespace nuvex::base
