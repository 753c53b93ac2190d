#pragma once

// Folders a command fills before it moves the result into place (a clone,
// a copy being made ready). A program ended by a signal runs no
// destructors, so each such folder is registered while it lives, and the
// path that ends the program on a signal removes what is still registered
// (`remove_staged_folders`), once the children that may write into them are
// gone.
//
// Threading: one process-wide lock guards the registry. It is held while a
// folder is made and registered, while one is removed (by its owner or at
// the end), and for the whole of a `StagedStep`, so the removal at the end
// never cuts such a step or an owner's removal in half. A folder is
// therefore never dropped inside a step.

#include <filesystem>
#include <mutex>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace nuvex::base {

class StagedFolder {
 public:
  // Makes a new folder from `pattern`, whose last component ends in
  // "XXXXXX" (as for mkdtemp), owner-only, and registers it. Fails once the
  // removal has run: the program is ending. The folder is locked (flock)
  // while this lives, so that a later start can tell one that a killed
  // process left (remove_stale_staged_folders) from one in use.
  static Result<StagedFolder> create(const std::filesystem::path& pattern);

  StagedFolder(StagedFolder&& other) noexcept;
  StagedFolder& operator=(StagedFolder&&) = delete;
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;
  // Removes the folder with all it holds (links inside are removed, never
  // followed), then unregisters it; errors are ignored.
  ~StagedFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  StagedFolder(std::filesystem::path path, Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  Fd lock_;
};

// Held around a step that fills a staged folder or moves things between
// one and their place (a copy into it, a pair of renames that swaps an
// installed folder for a new one): the removal waits until it is done, and
// a step is not begun once the removal has run.
class StagedStep {
 public:
  static Result<StagedStep> begin();

 private:
  explicit StagedStep(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> lock_;
};

// Removes every registered folder, and from then on refuses new folders and
// steps. For the end of the program on a signal; not from a signal handler.
void remove_staged_folders();

}  // namespace nuvex::base
