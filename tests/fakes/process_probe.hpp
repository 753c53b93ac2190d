#pragma once

// What /proc says about processes a test started, and a bounded wait for a
// condition that other processes or threads bring about.

#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace nuvex::fakes {

struct ProcStat {
  char state;  // 'Z' for a zombie
  pid_t pgrp;
  pid_t ppid;
};

// None once the process is gone (reaped).
inline std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (comm) S ppid pgrp ...": comm may hold anything, so read after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcStat s{};
  if (!(rest >> s.state >> s.ppid >> s.pgrp)) return std::nullopt;
  return s;
}

// Gone, or a zombie: it no longer runs. An orphan is reaped by init, which in
// some containers never does, so a killed grandchild may stay a zombie.
inline bool process_ended(pid_t pid) {
  const auto s = proc_stat(pid);
  return !s || s->state == 'Z';
}

// No process of group `pgid` still runs.
inline bool group_ended(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const auto s = proc_stat(static_cast<pid_t>(std::stol(name)));
    if (s && s->pgrp == pgid && s->state != 'Z') return false;
  }
  return true;
}

// The two process ids a test's shell command wrote to `file` as "$$ $!"
// and a line feed (its shell, the group leader, and its background child);
// zeros until the whole line is there.
inline std::pair<pid_t, pid_t> read_pid_pair(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pid_t first = 0;
  pid_t second = 0;
  if (!text.empty() && text.back() == '\n') std::istringstream(text) >> first >> second;
  return {first, second};
}

// Checks `done` every 10 ms until it holds or `limit` has passed; whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace nuvex::fakes
