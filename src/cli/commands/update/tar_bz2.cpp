// The only file of the update that sees libarchive.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "base/fd.hpp"
#include "cli/commands/update/support.hpp"

namespace nuvex::cli::update {

namespace fs = std::filesystem;

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

base::Error reading_error(std::string message, archive* a) {
  const char* text = archive_error_string(a);
  return base::Error(std::move(message)).caused_by(base::Error(text ? text : "unknown error"));
}

base::Error extract_failed(std::string_view path, base::Error cause) {
  return base::Error("Failed to extract: " + std::string(path)).caused_by(std::move(cause));
}

// What the archive may hold, whatever the mode bits and owners it gives.
enum class Kind { file, folder, symlink };

std::optional<Kind> kind_of(archive_entry* entry) {
  // A hard link is typed as a regular file but has a target of its own.
  if (archive_entry_hardlink(entry) != nullptr) return std::nullopt;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return Kind::file;
    case AE_IFDIR: return Kind::folder;
    case AE_IFLNK: return Kind::symlink;
    default: return std::nullopt;
  }
}

// A later entry of the same name replaces an earlier file or link; a file is
// never written through a link that an earlier entry left there.
int clear_place(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return ::unlink(target.c_str()) == 0 ? 0 : errno;
}

base::Error too_large(std::uint64_t max_unpacked) {
  return base::Error("Archive unpacks to more than " + size_text(max_unpacked) + "; refusing to install it");
}

// The file's size counts whole, holes of a sparse entry included, and no
// block may reach past it.
base::Result<void> write_file(archive* a, archive_entry* entry, std::string_view path, const fs::path& target,
                              mode_t mode, std::uint64_t& unpacked, std::uint64_t max_unpacked) {
  const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  const auto size_of_file = static_cast<std::uint64_t>(declared < 0 ? 0 : declared);
  if (size_of_file > max_unpacked - unpacked) return std::unexpected(too_large(max_unpacked));
  unpacked += size_of_file;
  if (const int err = clear_place(target); err != 0) return std::unexpected(extract_failed(path, system_error(err)));
  base::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(extract_failed(path, system_error(errno)));
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(extract_failed(path, reading_error("Failed to read tar entry", a)));
    if (offset < 0 || static_cast<std::uint64_t>(offset) + size > size_of_file)
      return std::unexpected(extract_failed(path, base::Error("data beyond the entry's size")));
    const auto* p = static_cast<const char*>(block);
    std::size_t left = size;
    auto at = static_cast<off_t>(offset);
    while (left > 0) {
      const ssize_t n = ::pwrite(fd.get(), p, left, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(extract_failed(path, system_error(errno)));
      }
      p += n;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // A sparse entry may end with a hole that no block writes.
  if (::ftruncate(fd.get(), static_cast<off_t>(size_of_file)) != 0)
    return std::unexpected(extract_failed(path, system_error(errno)));
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(extract_failed(path, system_error(errno)));
  return {};
}

}  // namespace

base::Result<void> extract_tar_bz2(std::string_view bytes, const fs::path& destination, std::uint64_t max_unpacked) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return base::fail("Failed to read tar entries");
  // Nothing but tar in bzip2 is read: every other format and filter stays
  // out of the program.
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(reading_error("Failed to read tar entries", a.get()));

  std::uint64_t unpacked = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return std::unexpected(reading_error("Failed to read tar entry", a.get()));
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) return std::unexpected(reading_error("Failed to read entry path", a.get()));
    const std::string path(raw_path);
    NUVEX_TRY(validate_entry_path(path));
    const char* hardlink = archive_entry_hardlink(entry);
    const char* symlink = archive_entry_symlink(entry);
    if (hardlink != nullptr) NUVEX_TRY(validate_entry_path(hardlink));
    if (symlink != nullptr) NUVEX_TRY(validate_entry_path(symlink));
    const auto kind = kind_of(entry);
    if (!kind) return base::fail("Tar entry is not a regular file, folder or symbolic link: " + path);
    if (*kind == Kind::symlink && (symlink == nullptr || *symlink == '\0'))
      return std::unexpected(reading_error("Failed to read link name from tar entry", a.get()));

    const fs::path target = destination / path;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(base::Error(ec.message()));
    const bool executable = (archive_entry_perm(entry) & 0111) != 0;
    switch (*kind) {
      case Kind::folder:
        if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
          return std::unexpected(extract_failed(path, system_error(errno)));
        if (::chmod(target.c_str(), 0755) != 0) return std::unexpected(extract_failed(path, system_error(errno)));
        break;
      case Kind::symlink:
        if (const int err = clear_place(target); err != 0)
          return std::unexpected(extract_failed(path, system_error(err)));
        if (::symlink(symlink, target.c_str()) != 0) return std::unexpected(extract_failed(path, system_error(errno)));
        break;
      case Kind::file:
        NUVEX_TRY(write_file(a.get(), entry, path, target, executable ? 0755 : 0644, unpacked, max_unpacked));
        break;
    }
  }
  return {};
}

}  // namespace nuvex::cli::update
