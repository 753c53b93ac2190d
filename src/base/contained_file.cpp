#include "base/contained_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/folder.hpp"
#include "base/utf8.hpp"

namespace nuvex::base {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutsideBase = "supporting file path must stay within the skill directory";
constexpr std::string_view kNoFileName = "supporting file path must name a file";
constexpr std::string_view kBaseNotNormal = "skill path must be an absolute normalized path";
constexpr std::string_view kBaseNotFolder = "skill path is not a directory";
constexpr std::string_view kNulInPath = "supporting file path contains a NUL byte";
constexpr std::string_view kNulInSourceName = "source file path contains a NUL byte";
constexpr std::string_view kNotRegular = "supporting file is not a regular file";
constexpr std::string_view kSourceNotRegular = "source path is not a regular file";
constexpr std::string_view kSourceLinked = "source path must have exactly one hard link";

Error invalid_input(std::string_view message) {
  return Error::of(std::make_error_code(std::errc::invalid_argument), std::string(message));
}

Error invalid_data(std::string message) {
  return Error::of(std::make_error_code(std::errc::illegal_byte_sequence), std::move(message));
}

Error os_error(int err) {
  const std::error_code code(err, std::generic_category());
  return Error::of(code, code.message());
}

constexpr int kFolderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

int flags_of(ContainedOpen how) {
  // O_NONBLOCK: a named pipe in the file's place must not hold the call
  // until a writer comes.
  switch (how) {
    case ContainedOpen::Read: return O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    case ContainedOpen::Write: return O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    case ContainedOpen::Create: return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  }
  return O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
}

int openat_retrying(int dir, const std::string& name, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::openat(dir, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The plain names of `relative`, checked before anything on disk is touched.
Result<std::vector<std::string>> relative_names(const fs::path& relative) {
  std::vector<std::string> names;
  for (const auto& component : relative) {
    const std::string& text = component.native();
    if (text.empty() || text == ".") continue;
    if (text == ".." || component.has_root_directory() || component.has_root_name())
      return std::unexpected(invalid_input(kOutsideBase));
    names.push_back(text);
  }
  if (names.empty()) return std::unexpected(invalid_input(kNoFileName));
  return names;
}

// Opens the folder `name` below `dir`. O_DIRECTORY keeps a named pipe or a
// device from being opened at all; a refusal is then told apart, so that a
// link met on the way reads as the link error it is.
Result<Fd> open_folder(int dir, const std::string& name, bool is_base) {
  if (name.find('\0') != std::string::npos) return std::unexpected(invalid_input(kNulInPath));
  Fd fd(openat_retrying(dir, name, kFolderFlags));
  if (fd.valid()) return fd;
  const int err = errno;
  if (err == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return std::unexpected(os_error(ELOOP));
      if (is_base) return std::unexpected(invalid_input(kBaseNotFolder));
    }
  }
  return std::unexpected(os_error(err));
}

// The opened folder that holds the file, and the file's name in it. The
// folder is owned, or borrowed from an opened base that outlives this.
struct OpenedParent {
  Fd owned;
  int folder_fd = -1;
  std::string name;
  int folder() const { return owned.valid() ? owned.get() : folder_fd; }
};

// `base` itself, each of its components opened without following a link.
Result<Fd> open_base(const fs::path& base) {
  auto it = base.begin();
  if (it == base.end() || it->native() != "/") return std::unexpected(invalid_input(kBaseNotNormal));
  std::vector<std::string> base_names;
  for (++it; it != base.end(); ++it) {
    const std::string& text = it->native();
    if (text.empty() || text == ".") continue;
    if (text == "..") return std::unexpected(invalid_input(kBaseNotNormal));
    base_names.push_back(text);
  }

  Fd current(openat_retrying(AT_FDCWD, "/", kFolderFlags));
  if (!current.valid()) return std::unexpected(os_error(errno));
  for (std::size_t i = 0; i < base_names.size(); ++i)
    current = NUVEX_TRY(open_folder(current.get(), base_names[i], i + 1 == base_names.size()));
  return current;
}

// The folder holding `relative` below the opened `base` (the root itself, or
// a folder opened by name: both are folders by now).
Result<OpenedParent> open_parent_in(Fd owned_base, int base, const fs::path& relative) {
  auto names = NUVEX_TRY(relative_names(relative));
  OpenedParent out{std::move(owned_base), base, std::move(names.back())};
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out.owned = NUVEX_TRY(open_folder(out.folder(), names[i], false));
  return out;
}

Result<OpenedParent> open_parent(const fs::path& base, const fs::path& relative) {
  NUVEX_TRY(relative_names(relative));  // a bad relative path touches nothing on disk
  Fd folder = NUVEX_TRY(open_base(base));
  const int fd = folder.get();
  return open_parent_in(std::move(folder), fd, relative);
}

Result<Fd> open_in(const OpenedParent& parent, ContainedOpen how) {
  if (parent.name.find('\0') != std::string::npos)
    return std::unexpected(invalid_input(how == ContainedOpen::Read ? kNulInPath : kNulInSourceName));
  Fd fd(openat_retrying(parent.folder(), parent.name, flags_of(how), 0666));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  return fd;
}

Result<struct stat> status_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  return st;
}

// The written file must be one the caller may change alone: a second name
// elsewhere (a hard link planted into the folder) would carry the change out.
Result<void> check_writable_source(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalid_input(kSourceNotRegular));
  if (st.st_nlink != 1) return std::unexpected(invalid_input(kSourceLinked));
  return {};
}

// Byte offset of the first ill-formed sequence; text.size() when there is none.
std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = decode_code_point(text, pos);
    if (!cp.valid) return pos;
    pos += cp.size;
  }
  return pos;
}

}  // namespace

Result<Fd> open_contained(const fs::path& base, const fs::path& relative, ContainedOpen how) {
  const auto parent = NUVEX_TRY(open_parent(base, relative));
  return open_in(parent, how);
}

namespace {

// `st` is the file's status, already read by the caller that opened it.
Result<std::string> read_opened_file_with(Fd fd, const struct stat& st, ReadLimit mode, std::uint64_t limit) {
  std::uint64_t budget = limit;
  if (mode == ReadLimit::Characters) {
    if (limit >= (std::uint64_t{1} << 62))
      return std::unexpected(invalid_input("configured supporting file size limit is too large"));
    budget = 4 * limit;
  } else if (limit == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(invalid_input("configured source file size limit is too large"));
  }
  const auto too_large = [&] {
    return std::unexpected(
        invalid_data(fmt::format("supporting file exceeds the maximum encoded size of {} bytes", budget)));
  };

  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > budget) return too_large();
  auto text = NUVEX_TRY(read_to_end(fd.get(), static_cast<std::size_t>(budget + 1)));
  if (text.size() > budget) return too_large();

  if (const std::size_t bad = first_invalid_utf8(text); bad < text.size())
    return std::unexpected(invalid_data(fmt::format("invalid UTF-8 sequence at byte {}", bad)));
  if (mode == ReadLimit::Characters && count_code_points(text) > limit)
    return std::unexpected(
        invalid_data(fmt::format("supporting file exceeds the maximum size of {} characters", limit)));
  return text;
}

}  // namespace

Result<std::string> read_opened_file(Fd fd, ReadLimit mode, std::uint64_t limit) {
  const auto st = NUVEX_TRY(status_of(fd.get()));
  return read_opened_file_with(std::move(fd), st, mode, limit);
}

namespace {

// An opened regular file with the status that told it so, which the reads
// below use again instead of asking twice.
struct OpenedRegular {
  Fd fd;
  struct stat st;
};

Result<OpenedRegular> regular_file(Fd fd) {
  const auto st = NUVEX_TRY(status_of(fd.get()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalid_input(kNotRegular));
  return OpenedRegular{std::move(fd), st};
}

}  // namespace

Result<Fd> open_contained_regular_file(const fs::path& base, const fs::path& relative) {
  return NUVEX_TRY(regular_file(NUVEX_TRY(open_contained(base, relative, ContainedOpen::Read)))).fd;
}

Result<std::string> read_source_file(const fs::path& base, const fs::path& relative) {
  auto opened = NUVEX_TRY(regular_file(NUVEX_TRY(open_contained(base, relative, ContainedOpen::Read))));
  return read_opened_file_with(std::move(opened.fd), opened.st, ReadLimit::Bytes, kSourceFileMaxBytes);
}

Result<ContainedBase> ContainedBase::open(const fs::path& base) {
  ContainedBase out;
  out.folder_ = NUVEX_TRY(open_base(base));
  return out;
}

Result<std::string> ContainedBase::read_source_file(const fs::path& relative) const {
  const auto parent = NUVEX_TRY(open_parent_in(Fd(), folder_.get(), relative));
  auto opened = NUVEX_TRY(regular_file(NUVEX_TRY(open_in(parent, ContainedOpen::Read))));
  return read_opened_file_with(std::move(opened.fd), opened.st, ReadLimit::Bytes, kSourceFileMaxBytes);
}

Result<void> write_source_file(const fs::path& base, const fs::path& relative, std::string_view contents) {
  const auto parent = NUVEX_TRY(open_parent(base, relative));
  if (parent.name.find('\0') != std::string::npos) return std::unexpected(invalid_input(kNulInSourceName));

  // The file in place now, if any, is only looked at: the new contents go
  // to a temporary file renamed over it, so that a crash or a failed write
  // leaves the old contents whole. Opening it for writing (without creating
  // it) keeps its permission the judge of whether it may be replaced.
  std::optional<mode_t> mode;  // a new file's: 0666 less the umask
  if (Fd existing(openat_retrying(parent.folder(), parent.name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      existing.valid()) {
    const auto st = NUVEX_TRY(status_of(existing.get()));
    NUVEX_TRY(check_writable_source(st));
    mode = st.st_mode & 07777;
  } else if (const int err = errno; err == ENXIO) {
    // A named pipe without a reader, or a device with nothing behind it.
    return std::unexpected(invalid_input(kSourceNotRegular));
  } else if (err != ENOENT) {
    return std::unexpected(os_error(err));
  }

  return replace_file_at(parent.folder(), parent.name, contents, mode);
}

Result<void> create_source_file(const fs::path& base, const fs::path& relative, std::string_view contents) {
  const auto parent = NUVEX_TRY(open_parent(base, relative));
  if (parent.name.find('\0') != std::string::npos) return std::unexpected(invalid_input(kNulInSourceName));
  // Written aside and linked in whole: a new file that a crash cut short
  // would read as a complete one.
  return create_file_at(parent.folder(), parent.name, contents);
}

}  // namespace nuvex::base
