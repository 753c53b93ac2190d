#include "base/staged_folders.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/file.hpp"

namespace nuvex::base {
namespace {

namespace fs = std::filesystem;

struct Registry {
  std::mutex mutex;
  std::vector<fs::path> folders;
  bool closed = false;
};

Registry& registry() {
  // Never destroyed: the removal may run while static objects go.
  static Registry* instance = new Registry;
  return *instance;
}

Error ending() { return Error::of(std::make_error_code(std::errc::operation_canceled), "the program is ending"); }

}  // namespace

Result<StagedFolder> StagedFolder::create(const fs::path& pattern) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.closed) return std::unexpected(ending());
  const auto failed = [&](int err) {
    const std::error_code code(err, std::generic_category());
    return std::unexpected(Error::of(
        code, "Failed to create temporary folder in " + quoted_path(pattern.parent_path()) + ": " + code.message()));
  };
  for (;;) {
    std::string name = pattern.native();
    if (::mkdtemp(name.data()) == nullptr) return failed(errno);
    Fd lock(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.valid()) return failed(errno);
    while (::flock(lock.get(), LOCK_EX) != 0)
      if (errno != EINTR) return failed(errno);
    // A sweep of stale folders that took the lock first has removed it.
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0) return failed(errno);
    if (st.st_nlink == 0) continue;
    r.folders.emplace_back(name);
    return StagedFolder(fs::path(std::move(name)), std::move(lock));
  }
}

StagedFolder::StagedFolder(StagedFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
  other.path_.clear();
}

StagedFolder::~StagedFolder() {
  if (path_.empty()) return;
  Registry& r = registry();
  // Removed under the lock and unregistered only then: a signal's removal
  // waits for this one, where it would otherwise find the folder gone from
  // the registry and end the program with it half removed.
  std::lock_guard lock(r.mutex);
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (auto it = std::ranges::find(r.folders, path_); it != r.folders.end()) r.folders.erase(it);
}

Result<StagedStep> StagedStep::begin() {
  std::unique_lock lock(registry().mutex);
  if (registry().closed) return std::unexpected(ending());
  return StagedStep(std::move(lock));
}

void remove_staged_folders() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.closed = true;
  for (const auto& folder : r.folders) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  r.folders.clear();
}

}  // namespace nuvex::base
