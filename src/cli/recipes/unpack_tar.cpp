// The only file that sees libarchive.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cli/recipes/discovery.hpp"

namespace nuvex::cli::recipes {

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

base::Error archive_failure(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error(std::string("Failed to unpack recipe archive: ") + (text ? text : "unknown error"));
}

base::Error refused(std::string_view name, std::string_view why) {
  return base::Error("Failed to unpack recipe archive: entry '" + std::string(name) + "' " + std::string(why));
}

// The entry's name as a relative path of plain components ("./" pieces
// dropped), or none when it is absolute, climbs with "..", or is empty.
std::optional<std::filesystem::path> plain_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::filesystem::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

base::Result<void> write_entry_data(archive* a, const std::filesystem::path& target, bool executable) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
  if (fd < 0) return base::fail("Failed to unpack recipe archive: " + target.string() + ": " + std::strerror(errno));
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      ::close(fd);
      return std::unexpected(archive_failure(a));
    }
    const char* bytes = static_cast<const char*>(block);
    std::size_t written = 0;
    while (written < size) {
      const ssize_t n = ::pwrite(fd, bytes + written, size - written, offset + static_cast<off_t>(written));
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return base::fail("Failed to unpack recipe archive: " + target.string() + ": " + std::strerror(err));
      }
      written += static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0)
    return base::fail("Failed to unpack recipe archive: " + target.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace

base::Result<void> unpack_tar(int fd, const std::filesystem::path& dest) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return base::fail("Failed to unpack recipe archive: out of memory");
  archive_read_support_format_tar(a.get());
  // The archive program writes nothing when the branch lacks the folder.
  archive_read_support_format_empty(a.get());
  if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) return std::unexpected(archive_failure(a.get()));
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(archive_failure(a.get()));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    if (archive_entry_hardlink(entry) != nullptr) return std::unexpected(refused(name, "is a hard link"));
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) return std::unexpected(refused(name, "is not a plain file or folder"));
    const auto relative = plain_relative(name);
    if (!relative) {
      // git writes the archive's own root as "./" or "": nothing to make.
      if (type == AE_IFDIR && (name.empty() || name == "." || name == "./")) continue;
      return std::unexpected(refused(name, "does not name a place inside the folder"));
    }
    const auto target = dest / *relative;
    if (type == AE_IFDIR) {
      if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
        return base::fail("Failed to unpack recipe archive: " + target.string() + ": " + std::strerror(errno));
      continue;
    }
    // A file's folders come before it in git's archives, but a bare list of
    // files is a valid archive too.
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec)
      return base::fail("Failed to unpack recipe archive: " + target.parent_path().string() + ": " + ec.message());
    NUVEX_TRY(write_entry_data(a.get(), target, (archive_entry_perm(entry) & 0100) != 0));
  }
  return {};
}

}  // namespace nuvex::cli::recipes
