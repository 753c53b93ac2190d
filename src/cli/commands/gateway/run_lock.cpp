#include "cli/commands/gateway/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/file.hpp"
#include "base/sha256.hpp"
#include "store/config/paths.hpp"

namespace nuvex::cli::gateway_command {

namespace {

constexpr std::string_view kSuffix = ".lock";

// Another process may hold a shared lock for a moment while it looks at the
// file; a few short retries tell that from a holder that runs the gateway.
constexpr int kAcquireTries = 5;
constexpr auto kAcquireRetry = std::chrono::milliseconds(20);

// Whether the file's lock is held by another open file; an error opening it
// counts as not held. Takes a shared lock for a moment to find out.
bool held(const std::filesystem::path& path) {
  auto fd = base::open_file(path, O_RDONLY);
  if (!fd) return false;
  for (;;) {
    if (::flock(fd->get(), LOCK_SH | LOCK_NB) == 0) return false;
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
}

pid_t read_pid(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) return 0;
  pid_t pid = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  while (end > begin && (end[-1] == '\n' || end[-1] == ' ')) --end;
  auto [ptr, ec] = std::from_chars(begin, end, pid);
  return ec == std::errc() && ptr == end && pid > 0 ? pid : 0;
}

}  // namespace

std::filesystem::path run_lock_dir() { return config::Paths::state_dir() / "gateway"; }

std::filesystem::path run_lock_path(const std::string& gateway_type, const std::string& bot_token) {
  return run_lock_dir() / (gateway_type + "-" + base::sha256_hex(bot_token).substr(0, 12) + std::string(kSuffix));
}

base::Result<GatewayRunLock> GatewayRunLock::acquire(const std::string& gateway_type, const std::string& bot_token) {
  std::error_code ec;
  std::filesystem::create_directories(run_lock_dir(), ec);
  if (ec) return base::fail("Failed to create " + base::quoted_path(run_lock_dir()) + ": " + ec.message());
  const auto path = run_lock_path(gateway_type, bot_token);
  auto fd = NUVEX_TRY(base::open_file(path, O_RDWR | O_CREAT, 0600));
  for (int attempt = 0;; ++attempt) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::fail("Failed to lock " + base::quoted_path(path) + ": " + std::strerror(errno));
    if (attempt + 1 >= kAcquireTries) return base::fail("Gateway '" + gateway_type + "' is already running");
    std::this_thread::sleep_for(kAcquireRetry);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    return base::fail("Failed to write " + base::quoted_path(path) + ": " + std::strerror(errno));
  return GatewayRunLock(std::move(fd));
}

std::vector<HeldRunLock> held_run_locks() {
  std::vector<HeldRunLock> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(run_lock_dir(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.ends_with(kSuffix)) continue;
    const auto dash = name.rfind('-');
    if (dash == std::string::npos || dash == 0) continue;
    if (!held(it->path())) continue;
    out.push_back({name.substr(0, dash), it->path(), read_pid(it->path())});
  }
  return out;
}

std::vector<HeldRunLock> held_run_locks(const std::string& gateway_type) {
  auto all = held_run_locks();
  std::erase_if(all, [&](const HeldRunLock& lock) { return lock.gateway_type != gateway_type; });
  return all;
}

bool run_lock_held(const std::filesystem::path& path) { return held(path); }

pid_t held_run_lock_pid(const std::filesystem::path& path) { return read_pid(path); }

}  // namespace nuvex::cli::gateway_command
