#pragma once

// Files a process writes for others to pick up (a saved download handed to
// a tool, say) in a folder shared with every other user, usually the system
// temporary directory, and their removal. A file is named "<prefix>XXXXXX.<ext>"
// (six ASCII letters or digits), created exclusively with mode 0600, and
// registered; a registered file is removed once it is old enough or when
// the registry goes. Since the folder is shared, nothing is removed unless
// it is still, on every open, the very file written (device and inode), a
// regular file of ours with mode 0600 and one link: a file swapped for a
// symbolic link, a hard link or another owner's file is left alone. Files
// an earlier run left behind are found by name and removed by the same test
// once their modification time is old enough.
//
// Threading: one lock guards the records; it is held to append one and for
// the pass over them in `remove_expired`. The folder scan runs without it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace nuvex::base {

// How a registry names its files and itself in errors.
struct TempFileKind {
  std::string prefix;  // of every file name, "nuvex_voice_"
  std::string noun;    // "voice file": "failed to create a voice file"
  std::string owner;   // "Telegram voice file registry": "... is unavailable"
};

// One registered file. Move-only: when an armed record goes, its file is
// removed (if it passes the ownership test and is still the file written);
// errors are ignored.
struct RegisteredTempFile {
  std::filesystem::path path;
  std::chrono::system_clock::time_point created;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool armed = false;

  RegisteredTempFile() = default;
  RegisteredTempFile(std::filesystem::path path, std::chrono::system_clock::time_point created, std::uint64_t dev,
                     std::uint64_t ino);
  RegisteredTempFile(RegisteredTempFile&& other) noexcept;
  RegisteredTempFile& operator=(RegisteredTempFile&& other) noexcept;
  RegisteredTempFile(const RegisteredTempFile&) = delete;
  RegisteredTempFile& operator=(const RegisteredTempFile&) = delete;
  ~RegisteredTempFile();
};

class TempFileRegistry {
 public:
  TempFileRegistry(std::filesystem::path dir, TempFileKind kind);

  // Writes `bytes` to a new registered file with `extension` (a valid one,
  // see `is_temp_file_extension`) and returns its path.
  Result<std::filesystem::path> save(std::string_view bytes, std::string_view extension);

  // Removes the files at least `max_age` old: registered ones by their
  // record's time, unregistered ones of this kind's names in the folder by
  // modification time. Returns how many. A missing folder is no error.
  Result<std::size_t> remove_expired(std::chrono::seconds max_age);

  const std::filesystem::path& dir() const { return dir_; }
  const TempFileKind& kind() const { return kind_; }
  // The paths still registered, oldest first.
  std::vector<std::filesystem::path> registered() const;

 private:
  std::filesystem::path dir_;
  TempFileKind kind_;
  mutable std::mutex mutex_;
  std::vector<RegisteredTempFile> files_;
  // Set when an operation failed halfway while holding the lock, leaving the
  // records in doubt; the registry is refused from then on.
  bool broken_ = false;
};

// Opens `name` in the open folder `dir_fd` (AT_FDCWD for a path) read-only
// without following a symbolic link, and accepts it only when it is a
// regular file owned by the effective user, with permission bits exactly
// 0600 and exactly one link. A refusal is EPERM, whatever the cause.
Result<Fd> open_owned_temp_file_at(int dir_fd, const char* name);

// Removes the files in the open folder `dir_fd` whose name `matches`
// accepts, that pass the ownership test, and whose modification time is at
// or before `cutoff`; each is opened `opens` times, its identity compared
// each time, before it goes. Returns how many; `noun` names them in errors.
Result<std::size_t> remove_expired_owned_files(int dir_fd, const std::function<bool(std::string_view)>& matches,
                                               std::chrono::system_clock::time_point cutoff, int opens,
                                               std::string_view noun);

// A file extension the registry accepts: 1 to 16 ASCII letters, digits,
// "_" or "-", starting with a letter or digit.
bool is_temp_file_extension(std::string_view extension);
// `prefix` + six ASCII letters or digits + "." + a valid extension.
bool is_temp_file_name(std::string_view prefix, std::string_view name);

}  // namespace nuvex::base
