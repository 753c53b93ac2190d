#include "core/gateway/telegram/voice_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/ascii.hpp"
#include "base/file.hpp"

namespace nuvex::gateway::telegram {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kPrefix = "nuvex_voice_";
constexpr std::string_view kLegacyFolder = "nuvex_voice";
constexpr std::string_view kLegacyPrefix = "voice_";
constexpr std::string_view kUnavailable = "Telegram voice file registry is unavailable";
constexpr std::string_view kNotOwned = "not an owned Telegram voice tempfile";

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9'); }

bool is_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 16 || !is_alnum(ext[0])) return false;
  for (char c : ext.substr(1))
    if (!is_alnum(c) && c != '_' && c != '-') return false;
  return true;
}

base::Error os_error(std::string_view what, int code) {
  const std::error_code ec(code, std::generic_category());
  return base::Error::of(ec, std::string(what) + ": " + ec.message());
}

Clock::time_point modified(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

base::Result<base::Fd> open_owned(int dir_fd, const char* name) {
  base::Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::fail(std::string(kNotOwned));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600 ||
      st.st_nlink != 1)
    return base::fail(std::string(kNotOwned));
  return fd;
}

enum class Removal { Removed, NotOwned, Failed };

struct RemovalResult {
  Removal outcome;
  std::optional<base::Error> error;
};

// Opens `name` (relative to `dir_fd`) `opens` times, each time with the
// ownership test and a comparison of its identity with `dev`/`ino`, and only
// then removes it by name.
RemovalResult remove_owned(int dir_fd, const char* name, std::uint64_t dev, std::uint64_t ino, int opens) {
  for (int i = 0; i < opens; ++i) {
    auto fd = open_owned(dir_fd, name);
    if (!fd) return {Removal::NotOwned, std::nullopt};
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return {Removal::Failed, os_error("cannot read a voice file's status", errno)};
    if (static_cast<std::uint64_t>(st.st_dev) != dev || static_cast<std::uint64_t>(st.st_ino) != ino)
      return {Removal::NotOwned, std::nullopt};
  }
  if (::unlinkat(dir_fd, name, 0) != 0) return {Removal::Failed, os_error("cannot remove a voice file", errno)};
  return {Removal::Removed, std::nullopt};
}

// A voice file found by name: taken when it passes the ownership test and is
// expired, its identity read on that first open.
struct Candidate {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};
std::optional<Candidate> expired_candidate(int dir_fd, const char* name, Clock::time_point cutoff) {
  auto fd = open_owned(dir_fd, name);
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  if (modified(st) > cutoff) return std::nullopt;
  return Candidate{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The names of a directory open at `dir_fd`, the descriptor left open.
base::Result<std::vector<std::string>> list_names(int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(os_error("cannot list the voice file folder", errno));
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int code = errno;
    ::close(copy);
    return std::unexpected(os_error("cannot list the voice file folder", code));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    names.emplace_back(entry->d_name);
    errno = 0;
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return std::unexpected(os_error("cannot list the voice file folder", code));
  return names;
}

std::string random_name_part() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 6> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  // 62 does not divide 256; the slight bias only makes a name a little more
  // guessable, and names are never trusted: the file is created exclusively.
  for (unsigned char b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

}  // namespace

VoiceTempFile::VoiceTempFile(fs::path path, Clock::time_point created, std::uint32_t dev, std::uint64_t ino)
    : path(std::move(path)), created(created), dev(dev), ino(ino), armed(true) {}

VoiceTempFile::VoiceTempFile(VoiceTempFile&& other) noexcept
    : path(std::move(other.path)),
      created(other.created),
      dev(other.dev),
      ino(other.ino),
      armed(std::exchange(other.armed, false)) {}

VoiceTempFile& VoiceTempFile::operator=(VoiceTempFile&& other) noexcept {
  if (this != &other) {
    VoiceTempFile old(std::move(*this));
    path = std::move(other.path);
    created = other.created;
    dev = other.dev;
    ino = other.ino;
    armed = std::exchange(other.armed, false);
  }
  return *this;
}

VoiceTempFile::~VoiceTempFile() {
  if (armed) (void)remove_owned(AT_FDCWD, path.c_str(), dev, ino, 2);
}

VoiceTempFiles::VoiceTempFiles(fs::path dir) : dir_(std::move(dir)) {}

std::vector<fs::path> VoiceTempFiles::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> out;
  for (const auto& f : files_) out.push_back(f.path);
  return out;
}

base::Result<fs::path> VoiceTempFiles::save(std::string_view bytes, std::optional<std::string_view> mime_type) {
  const std::string extension = voice_file_extension(mime_type);
  fs::path path;
  base::Fd fd;
  for (int attempt = 0; !fd.valid(); ++attempt) {
    path = dir_ / (std::string(kPrefix) + random_name_part() + "." + extension);
    auto opened = base::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opened) {
      fd = std::move(*opened);
      break;
    }
    if (base::file_error_code(opened.error()) != std::errc::file_exists || attempt >= 100)
      return std::unexpected(std::move(opened).error().context("failed to create a voice file"));
  }
  auto discard = [&](base::Error e) -> base::Result<fs::path> {
    fd.reset();
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  };
  // The umask could only take bits away; the mode must be exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return discard(os_error("failed to write a voice file", errno));
  if (int code = base::write_all(fd.get(), bytes); code != 0)
    return discard(os_error("failed to write a voice file", code));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return discard(os_error("failed to read a voice file's status", errno));
  if (auto closed = fd.close(); !closed) return discard(std::move(closed).error().context("failed to write a voice file"));

  std::unique_lock lock(mutex_);
  if (broken_) {
    lock.unlock();
    return discard(base::Error(std::string(kUnavailable)));
  }
  try {
    files_.emplace_back(path, Clock::now(), static_cast<std::uint32_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  } catch (...) {
    broken_ = true;
    lock.unlock();
    ::unlink(path.c_str());
    throw;
  }
  return path;
}

base::Result<std::size_t> VoiceTempFiles::cleanup(std::chrono::seconds max_age) {
  const auto cutoff = Clock::now() - max_age;
  std::size_t removed = 0;
  std::unordered_set<std::string> still_registered;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return base::fail(std::string(kUnavailable));
    // Should the pass fail halfway (out of memory), the records moved out so
    // far would be lost track of: the registry is refused from then on.
    struct BreakOnThrow {
      bool& broken;
      int exceptions = std::uncaught_exceptions();
      ~BreakOnThrow() {
        if (std::uncaught_exceptions() > exceptions) broken = true;
      }
    } guard{broken_};
    std::vector<VoiceTempFile> kept;
    kept.reserve(files_.size());
    for (auto& file : files_) {
      if (file.created > cutoff) {
        kept.push_back(std::move(file));
        continue;
      }
      auto result = remove_owned(AT_FDCWD, file.path.c_str(), file.dev, file.ino, 2);
      switch (result.outcome) {
        case Removal::Removed:
          file.armed = false;
          ++removed;
          break;
        case Removal::NotOwned:
          // Whatever is there now is not ours to touch, then or later.
          file.armed = false;
          break;
        case Removal::Failed: kept.push_back(std::move(file)); break;
      }
    }
    files_ = std::move(kept);
    for (const auto& f : files_) still_registered.insert(f.path.native());
  }

  // Files of earlier runs, found by name.
  base::Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno != ENOENT) return std::unexpected(os_error("cannot list " + base::quoted_path(dir_), errno));
  } else {
    auto names = list_names(dir.get());
    if (!names) return std::unexpected(std::move(names).error());
    for (const auto& name : *names) {
      if (!is_voice_file_name(name) || still_registered.contains((dir_ / name).native())) continue;
      auto candidate = expired_candidate(dir.get(), name.c_str(), cutoff);
      if (!candidate) continue;
      auto result = remove_owned(dir.get(), name.c_str(), candidate->dev, candidate->ino, 2);
      if (result.outcome == Removal::Failed) return std::unexpected(std::move(*result.error));
      if (result.outcome == Removal::Removed) ++removed;
    }

    // The older layout: a private folder of ours holding the files.
    base::Fd legacy(
        ::openat(dir.get(), std::string(kLegacyFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (legacy.valid() && ::fstat(legacy.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 0777) == 0700) {
      auto legacy_names = list_names(legacy.get());
      if (!legacy_names) return std::unexpected(std::move(legacy_names).error());
      for (const auto& name : *legacy_names) {
        if (!is_legacy_voice_file_name(name)) continue;
        auto candidate = expired_candidate(legacy.get(), name.c_str(), cutoff);
        if (!candidate) continue;
        auto result = remove_owned(legacy.get(), name.c_str(), candidate->dev, candidate->ino, 1);
        if (result.outcome == Removal::Failed) return std::unexpected(std::move(*result.error));
        if (result.outcome == Removal::Removed) ++removed;
      }
    }
  }
  return removed;
}

base::Result<base::Fd> open_owned_voice_file(const fs::path& path) { return open_owned(AT_FDCWD, path.c_str()); }

base::Result<base::Fd> open_owned_voice_file_at(int dir_fd, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return base::fail("Telegram voice filename contains a NUL byte");
  return open_owned(dir_fd, std::string(name).c_str());
}

std::string voice_file_extension(std::optional<std::string_view> mime_type) {
  if (!mime_type) return "ogg";
  std::string_view essence = mime_type->substr(0, mime_type->find(';'));
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = essence.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return "ogg";
  essence = essence.substr(first, essence.find_last_not_of(kBlank) - first + 1);
  const std::string lower = base::ascii_lower(essence);
  constexpr std::string_view kAudio = "audio/";
  if (!lower.starts_with(kAudio)) return "ogg";
  const std::string rest = lower.substr(kAudio.size());
  if (rest == "mp4" || rest == "x-m4a") return "m4a";
  if (rest == "ogg") return "ogg";
  if (rest == "wav" || rest == "x-wav" || rest == "vnd.wave") return "wav";
  if (rest == "mpeg") return "mp3";
  return is_extension(rest) ? rest : "ogg";
}

bool is_voice_file_name(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  if (name.size() < 8 || name[6] != '.') return false;
  for (char c : name.substr(0, 6))
    if (!is_alnum(c)) return false;
  return is_extension(name.substr(7));
}

bool is_legacy_voice_file_name(std::string_view name) {
  if (!name.starts_with(kLegacyPrefix)) return false;
  name.remove_prefix(kLegacyPrefix.size());
  if (name.size() < 38 || name[36] != '.') return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !is_hex(name[i])) return false;
  }
  return is_extension(name.substr(37));
}

}  // namespace nuvex::gateway::telegram
