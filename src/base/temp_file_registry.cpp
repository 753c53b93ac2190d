#include "base/temp_file_registry.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/file.hpp"
#include "base/folder.hpp"

namespace nuvex::base {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Error os_error(std::string_view what, int code) {
  const std::error_code ec(code, std::generic_category());
  return Error::of(ec, std::string(what) + ": " + ec.message());
}

Clock::time_point modified(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

enum class Removal { Removed, NotOwned, Failed };

struct RemovalResult {
  Removal outcome;
  std::optional<Error> error;
};

// Opens `name` (relative to `dir_fd`) `opens` times, each time with the
// ownership test and a comparison of its identity with `dev`/`ino`, and only
// then removes it by name.
RemovalResult remove_owned(int dir_fd, const char* name, std::uint64_t dev, std::uint64_t ino, int opens,
                           std::string_view noun) {
  for (int i = 0; i < opens; ++i) {
    auto fd = open_owned_temp_file_at(dir_fd, name);
    if (!fd) return {Removal::NotOwned, std::nullopt};
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0)
      return {Removal::Failed, os_error("cannot read a " + std::string(noun) + "'s status", errno)};
    if (static_cast<std::uint64_t>(st.st_dev) != dev || static_cast<std::uint64_t>(st.st_ino) != ino)
      return {Removal::NotOwned, std::nullopt};
  }
  if (::unlinkat(dir_fd, name, 0) != 0) return {Removal::Failed, os_error("cannot remove a " + std::string(noun), errno)};
  return {Removal::Removed, std::nullopt};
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

RegisteredTempFile::RegisteredTempFile(fs::path path, Clock::time_point created, std::uint64_t dev, std::uint64_t ino)
    : path(std::move(path)), created(created), dev(dev), ino(ino), armed(true) {}

RegisteredTempFile::RegisteredTempFile(RegisteredTempFile&& other) noexcept
    : path(std::move(other.path)),
      created(other.created),
      dev(other.dev),
      ino(other.ino),
      armed(std::exchange(other.armed, false)) {}

RegisteredTempFile& RegisteredTempFile::operator=(RegisteredTempFile&& other) noexcept {
  if (this != &other) {
    RegisteredTempFile old(std::move(*this));
    path = std::move(other.path);
    created = other.created;
    dev = other.dev;
    ino = other.ino;
    armed = std::exchange(other.armed, false);
  }
  return *this;
}

RegisteredTempFile::~RegisteredTempFile() {
  if (armed) (void)remove_owned(AT_FDCWD, path.c_str(), dev, ino, 2, {});
}

TempFileRegistry::TempFileRegistry(fs::path dir, TempFileKind kind) : dir_(std::move(dir)), kind_(std::move(kind)) {}

std::vector<fs::path> TempFileRegistry::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> out;
  for (const auto& f : files_) out.push_back(f.path);
  return out;
}

Result<fs::path> TempFileRegistry::save(std::string_view bytes, std::string_view extension) {
  fs::path path;
  Fd fd;
  for (int attempt = 0; !fd.valid(); ++attempt) {
    path = dir_ / (kind_.prefix + random_name_part() + "." + std::string(extension));
    auto opened = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opened) {
      fd = std::move(*opened);
      break;
    }
    if (file_error_code(opened.error()) != std::errc::file_exists || attempt >= 100)
      return std::unexpected(std::move(opened).error().context("failed to create a " + kind_.noun));
  }
  const std::string write_failed = "failed to write a " + kind_.noun;
  auto discard = [&](Error e) -> Result<fs::path> {
    fd.reset();
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  };
  // The umask could only take bits away; the mode must be exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return discard(os_error(write_failed, errno));
  if (int code = write_all(fd.get(), bytes); code != 0) return discard(os_error(write_failed, code));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return discard(os_error("failed to read a " + kind_.noun + "'s status", errno));
  if (auto closed = fd.close(); !closed) return discard(std::move(closed).error().context(write_failed));

  std::unique_lock lock(mutex_);
  if (broken_) {
    lock.unlock();
    return discard(Error(kind_.owner + " is unavailable"));
  }
  try {
    files_.emplace_back(path, Clock::now(), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  } catch (...) {
    broken_ = true;
    lock.unlock();
    ::unlink(path.c_str());
    throw;
  }
  return path;
}

Result<std::size_t> TempFileRegistry::remove_expired(std::chrono::seconds max_age) {
  const auto cutoff = Clock::now() - max_age;
  std::size_t removed = 0;
  std::unordered_set<std::string> still_registered;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return fail(kind_.owner + " is unavailable");
    // Should the pass fail halfway (out of memory), the records moved out so
    // far would be lost track of: the registry is refused from then on.
    struct BreakOnThrow {
      bool& broken;
      int exceptions = std::uncaught_exceptions();
      ~BreakOnThrow() {
        if (std::uncaught_exceptions() > exceptions) broken = true;
      }
    } guard{broken_};
    std::vector<RegisteredTempFile> kept;
    kept.reserve(files_.size());
    for (auto& file : files_) {
      if (file.created > cutoff) {
        kept.push_back(std::move(file));
        continue;
      }
      auto result = remove_owned(AT_FDCWD, file.path.c_str(), file.dev, file.ino, 2, kind_.noun);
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
  auto dir = open_folder(dir_, LinkAtEnd::Follow);
  if (!dir) {
    const int code = file_error_code(dir.error()).value();
    if (code == ENOENT) return removed;
    return std::unexpected(os_error("cannot list " + quoted_path(dir_), code));
  }
  const auto ours = [&](std::string_view name) {
    return is_temp_file_name(kind_.prefix, name) && !still_registered.contains((dir_ / name).native());
  };
  return removed + NUVEX_TRY(remove_expired_owned_files(dir->get(), ours, cutoff, 2, kind_.noun));
}

Result<Fd> open_owned_temp_file_at(int dir_fd, const char* name) {
  const auto refused = [] {
    return std::unexpected(Error::of(std::make_error_code(std::errc::operation_not_permitted), "not an owned temporary file"));
  };
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return refused();
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600 ||
      st.st_nlink != 1)
    return refused();
  return fd;
}

Result<std::size_t> remove_expired_owned_files(int dir_fd, const std::function<bool(std::string_view)>& matches,
                                               Clock::time_point cutoff, int opens, std::string_view noun) {
  auto names = list_folder(dir_fd);
  if (!names)
    return std::unexpected(os_error("cannot list the " + std::string(noun) + " folder", file_error_code(names.error()).value()));
  std::size_t removed = 0;
  for (const auto& name : *names) {
    if (!matches(name)) continue;
    // Taken when it passes the ownership test and is expired, its identity
    // read on that first open.
    auto fd = open_owned_temp_file_at(dir_fd, name.c_str());
    if (!fd) continue;
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0 || modified(st) > cutoff) continue;
    fd->reset();
    auto result = remove_owned(dir_fd, name.c_str(), static_cast<std::uint64_t>(st.st_dev),
                               static_cast<std::uint64_t>(st.st_ino), opens, noun);
    if (result.outcome == Removal::Failed) return std::unexpected(std::move(*result.error));
    if (result.outcome == Removal::Removed) ++removed;
  }
  return removed;
}

bool is_temp_file_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 16 || !is_alnum(ext[0])) return false;
  for (char c : ext.substr(1))
    if (!is_alnum(c) && c != '_' && c != '-') return false;
  return true;
}

bool is_temp_file_name(std::string_view prefix, std::string_view name) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  if (name.size() < 8 || name[6] != '.') return false;
  for (char c : name.substr(0, 6))
    if (!is_alnum(c)) return false;
  return is_temp_file_extension(name.substr(7));
}

}  // namespace nuvex::base
