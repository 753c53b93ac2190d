#pragma once

// Which processes run which bot. A process that runs a gateway holds an
// exclusive flock on "<state>/gateway/<type>-<id>.lock" for as long as the
// gateway runs, where <id> is the first 12 hex digits of the SHA-256 of the
// bot token (so the file names the bot without showing its token), and the
// file holds the process id. Two processes polling one bot would each get
// the other's updates refused, so a second start of the same bot fails;
// `gateway stop` and `gateway status` of any process find the running ones
// through the held locks.
//
// Lock files are never removed: a file whose lock nobody holds is left from
// an earlier run and counts for nothing.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace nuvex::cli::gateway_command {

class GatewayRunLock {
 public:
  // Takes the bot's lock and writes this process's id into it; "Gateway
  // '<type>' is already running" when another holder has it.
  static base::Result<GatewayRunLock> acquire(const std::string& gateway_type, const std::string& bot_token);

  GatewayRunLock(GatewayRunLock&&) noexcept = default;
  GatewayRunLock& operator=(GatewayRunLock&&) noexcept = default;

 private:
  explicit GatewayRunLock(base::Fd fd) : fd_(std::move(fd)) {}
  base::Fd fd_;
};

// "<state>/gateway".
std::filesystem::path run_lock_dir();

// The lock file of a bot.
std::filesystem::path run_lock_path(const std::string& gateway_type, const std::string& bot_token);

struct HeldRunLock {
  std::string gateway_type;
  std::filesystem::path path;
  pid_t pid = 0;  // 0 when the file holds no readable id
};

// The locks some process holds now, of every type or of one.
std::vector<HeldRunLock> held_run_locks();
std::vector<HeldRunLock> held_run_locks(const std::string& gateway_type);

// Whether the lock at `path` is still held.
bool run_lock_held(const std::filesystem::path& path);
// The process id in a lock file; 0 when it holds none (yet).
pid_t held_run_lock_pid(const std::filesystem::path& path);

}  // namespace nuvex::cli::gateway_command
