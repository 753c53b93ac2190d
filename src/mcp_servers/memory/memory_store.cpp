#include "mcp_servers/memory/memory_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/folder.hpp"
#include "base/utf8.hpp"
#include "mcp_servers/common/app_strategy.hpp"

namespace nuvex::mcp_servers::memory {

namespace fs = std::filesystem;

namespace {

using base::Fd;

std::unexpected<StoreError> os_error(int err) {
  return std::unexpected(StoreError{false, std::error_code(err, std::system_category()).message() +
                                               " (os error " + std::to_string(err) + ")"});
}

std::unexpected<StoreError> store_error(std::string_view message) {
  return std::unexpected(StoreError{false, std::string(message)});
}

std::string file_name_of(std::string_view category) { return std::string(category) + ".txt"; }

// Whether `name` below `dir` can be examined at all; a path that cannot is
// taken for absent.
std::optional<struct stat> stat_below(int dir, const std::string& name) { return base::status_at(dir, name); }

int code_of(const base::Error& error) { return base::file_error_code(error).value(); }

struct OpenedFolder {
  Fd parent;
  Fd dir;
  std::string name;  // of `dir` in `parent`
};

enum class Purpose { Read, Change };

// Opens the folder, making what is missing when `create` is set; none when
// it is absent and `create` is not set. A change first removes the
// temporary files that a killed rewrite left: they hold copies of memories,
// some since removed.
StoreResult<std::optional<OpenedFolder>> open_folder(const MemoryFolder& folder, bool create,
                                                     Purpose purpose = Purpose::Change) {
  // The anchor is the user's own (a working directory, the configuration
  // folder): a link there is followed.
  auto anchor = base::open_folder(folder.anchor, base::LinkAtEnd::Follow);
  if (!anchor && code_of(anchor.error()) == ENOENT && create) {
    std::error_code ec;
    fs::create_directories(folder.anchor, ec);
    if (ec) return os_error(ec.value());
    anchor = base::open_folder(folder.anchor, base::LinkAtEnd::Follow);
  }
  if (!anchor) {
    const int err = code_of(anchor.error());
    struct stat st{};
    if (!create && ::stat(folder.anchor.c_str(), &st) != 0) return std::optional<OpenedFolder>();
    return os_error(err);
  }
  Fd current = std::move(*anchor);
  OpenedFolder opened;
  for (const std::string& name : folder.names) {
    auto next = create ? base::open_or_make_folder_at(current.get(), name) : base::open_folder_at(current.get(), name);
    if (!next) {
      const int err = code_of(next.error());
      const auto st = stat_below(current.get(), name);
      if (!st) {
        if (create) return os_error(err);
        return std::optional<OpenedFolder>();
      }
      if (!S_ISDIR(st->st_mode)) return store_error("memory folder is not a directory");
      return os_error(err);
    }
    opened.parent = std::exchange(current, std::move(*next));
    opened.name = name;
  }
  opened.dir = std::move(current);
  if (purpose == Purpose::Change) (void)base::remove_stale_temporary_files(opened.dir.get());
  return std::optional<OpenedFolder>(std::move(opened));
}

enum class Access { Read, Append, ReadWrite };

// Opens the category file `name` in `dir` and waits for its lock; none when
// it does not exist (never with Append, which creates it). A file that was
// replaced while waiting is opened again, so that what is written lands in
// the file that stays.
StoreResult<std::optional<Fd>> open_locked(int dir, const std::string& name, Access access) {
  const int flags = access == Access::Read     ? O_RDONLY
                    : access == Access::Append ? O_RDWR | O_APPEND | O_CREAT
                                               : O_RDWR;
  for (;;) {
    // Non-blocking, so that a named pipe in the file's place does not hold
    // the call before it is refused.
    auto file = base::open_at(dir, name, flags | O_NONBLOCK, 0666);
    if (!file) {
      const int err = code_of(file.error());
      if (err == ENOENT && access != Access::Append) return std::optional<Fd>();
      if (err == ELOOP || err == ENXIO || err == EISDIR) return store_error(kNotRegularFile);
      return os_error(err);
    }
    Fd fd = std::move(*file);
    struct stat opened{};
    if (::fstat(fd.get(), &opened) != 0) return os_error(errno);
    if (!S_ISREG(opened.st_mode)) return store_error(kNotRegularFile);
    const int lock = access == Access::Read ? LOCK_SH : LOCK_EX;
    while (::flock(fd.get(), lock) != 0)
      if (errno != EINTR) return os_error(errno);
    const auto now = stat_below(dir, name);
    if (now && now->st_dev == opened.st_dev && now->st_ino == opened.st_ino) return std::optional<Fd>(std::move(fd));
  }
}

// Where the entries that ended end: after the last "\n\n", or 0. What
// follows is an entry whose write was cut short, or one a person wrote by
// hand without the empty line.
std::size_t end_of_ended_entries(std::string_view text) {
  const auto at = text.rfind("\n\n");
  return at == std::string_view::npos ? 0 : at + 2;
}

StoreResult<std::string> read_text(int fd) {
  auto text = base::read_to_end(fd);
  if (!text) return store_error(text.error().message());
  if (!base::is_valid_utf8(*text)) {
    // A write cut inside a character leaves bytes that are no text; that
    // unfinished entry was never stored, and the ones before it still read.
    const std::size_t ended = end_of_ended_entries(*text);
    if (!base::is_valid_utf8(std::string_view(*text).substr(0, ended)))
      return store_error("stream did not contain valid UTF-8");
    text->resize(ended);
  }
  return std::move(*text);
}

// Makes the end of the file one where a new entry can begin: an unfinished
// entry left by a write that was cut short stays an entry of its own
// (ended now) rather than swallowing the next one's tag line, or is dropped
// when it is not even text. Returns what must come before the new entry.
StoreResult<std::string_view> prepare_append(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (st.st_size == 0) return std::string_view();
  char last[2] = {};
  if (st.st_size >= 2 && ::pread(fd, last, 2, st.st_size - 2) == 2 && last[0] == '\n' && last[1] == '\n')
    return std::string_view();
  // Rare: the whole file is read for where its unfinished entry starts
  // (from the start, where a new descriptor is; appends go to the end
  // wherever it is).
  auto read = base::read_to_end(fd);
  if (!read) return os_error(code_of(read.error()));
  const std::string& text = *read;
  const std::size_t ended = end_of_ended_entries(text);
  if (!base::is_valid_utf8(std::string_view(text).substr(ended))) {
    if (::ftruncate(fd, static_cast<off_t>(ended)) != 0) return os_error(errno);
    return std::string_view();
  }
  return text.ends_with('\n') ? std::string_view("\n") : std::string_view("\n\n");
}

// Rust-like `str::lines`: split at "\n", a "\r" before it dropped, no last
// empty line after a final "\n".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> pieces_of(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find("\n\n");
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 2);
  }
}

bool is_reserved_stem(std::string_view category) {
  std::string_view stem = category.substr(0, category.find('.'));
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  if (stem.empty()) return false;
  std::string upper(stem);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CLOCK$"})
    if (upper == name) return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

StoreResult<MemoryMap> retrieve_in(int dir, const std::string& file_name) {
  auto fd = open_locked(dir, file_name, Access::Read);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (!*fd) return MemoryMap();
  auto text = read_text((*fd)->get());
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_entries(*text);
}

StoreResult<void> check_category(std::string_view category) {
  if (!is_valid_category(category)) return std::unexpected(StoreError{true, std::string(kInvalidCategory)});
  return {};
}

// The names in the open folder `dir`, in listing order.
StoreResult<std::vector<std::string>> list_names(int dir) {
  auto names = base::list_folder(dir);
  if (!names) return os_error(code_of(names.error()));
  return std::move(*names);
}

// The regular files "<category>.txt" of the folder whose category is valid.
StoreResult<std::vector<std::string>> category_files(int dir, bool any_name) {
  auto names = list_names(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<std::string> files;
  for (auto& name : *names) {
    if (!name.ends_with(".txt")) continue;
    const auto st = stat_below(dir, name);
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (!any_name && (!base::is_valid_utf8(name) || !is_valid_category(std::string_view(name).substr(0, name.size() - 4))))
      continue;
    files.push_back(std::move(name));
  }
  return files;
}

}  // namespace

fs::path MemoryFolder::path() const {
  fs::path p = anchor;
  for (const auto& name : names) p /= name;
  return p;
}

MemoryFolder local_folder(const std::optional<fs::path>& working_dir) {
  fs::path anchor;
  if (working_dir && !working_dir->empty()) {
    anchor = *working_dir;
  } else {
    std::error_code ec;
    anchor = fs::current_path(ec);
    if (ec) anchor = ".";
  }
  return MemoryFolder{std::move(anchor), {".nuvex", "memory"}};
}

MemoryFolder global_folder() {
  if (auto config = app_strategy::config_dir()) return MemoryFolder{std::move(*config), {"memory"}};
  return MemoryFolder{".", {".config", "nuvex", "memory"}};
}

bool is_valid_category(std::string_view category) {
  if (category.empty() || category == "." || category == ".." || category == "*") return false;
  if (category.find_first_of("/\\:") != std::string_view::npos) return false;
  return !is_reserved_stem(category);
}

MemoryMap parse_entries(std::string_view text) {
  MemoryMap map;
  for (std::string_view piece : pieces_of(text)) {
    auto lines = lines_of(piece);
    if (lines.empty()) continue;
    if (lines.front().starts_with('#')) {
      std::string key;
      for (std::string_view word : base::split_white_space(std::string_view(lines.front()).substr(1))) {
        if (!key.empty()) key += ' ';
        key += word;
      }
      auto& values = map[key];
      values.insert(values.end(), std::make_move_iterator(lines.begin() + 1), std::make_move_iterator(lines.end()));
    } else {
      auto& values = map["untagged"];
      values.insert(values.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    }
  }
  return map;
}

StoreResult<void> remember(const MemoryFolder& folder, std::string_view category, std::string_view data,
                           const std::vector<std::string>& tags) {
  if (auto checked = check_category(category); !checked) return checked;
  auto opened = open_folder(folder, true);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto fd = open_locked((*opened)->dir.get(), file_name_of(category), Access::Append);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto before = prepare_append((*fd)->get());
  if (!before) return std::unexpected(std::move(before.error()));
  std::string entry(*before);
  if (!tags.empty()) {
    entry += "# ";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i > 0) entry += ' ';
      entry += tags[i];
    }
    entry += '\n';
  }
  entry += data;
  entry += "\n\n";
  // One write under the lock, so that a reader never sees half an entry;
  // synced before it is acknowledged. A crash may still cut it: the next
  // append finds it unfinished.
  if (const int err = base::write_all((*fd)->get(), entry); err != 0) return os_error(err);
  if (::fdatasync((*fd)->get()) != 0) return os_error(errno);
  return {};
}

StoreResult<MemoryMap> retrieve(const MemoryFolder& folder, std::string_view category) {
  if (auto checked = check_category(category); !checked) return std::unexpected(std::move(checked.error()));
  auto opened = open_folder(folder, false, Purpose::Read);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return MemoryMap();
  return retrieve_in((*opened)->dir.get(), file_name_of(category));
}

StoreResult<MemoryMap> retrieve_all(const MemoryFolder& folder) {
  auto opened = open_folder(folder, false, Purpose::Read);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return MemoryMap();
  const int dir = (*opened)->dir.get();
  auto files = category_files(dir, false);
  if (!files) return std::unexpected(std::move(files.error()));
  MemoryMap all;
  for (const auto& file : *files) {
    auto entries = retrieve_in(dir, file);
    if (!entries) return std::unexpected(std::move(entries.error()));
    auto& lines = all[file.substr(0, file.size() - 4)];
    for (auto& [key, values] : *entries)
      lines.insert(lines.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  }
  return all;
}

StoreResult<void> clear_memory(const MemoryFolder& folder, std::string_view category) {
  if (auto checked = check_category(category); !checked) return checked;
  auto opened = open_folder(folder, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return {};
  const int dir = (*opened)->dir.get();
  const std::string name = file_name_of(category);
  const auto st = stat_below(dir, name);
  if (!st) return {};
  if (!S_ISREG(st->st_mode)) return store_error(kNotRegularFile);
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
  return {};
}

StoreResult<void> clear_all(const MemoryFolder& folder) {
  auto opened = open_folder(folder, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return {};
  auto& [parent, dir, name] = **opened;
  auto files = category_files(dir.get(), true);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const auto& file : *files)
    if (::unlinkat(dir.get(), file.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
  dir.reset();
  // Anything else the user keeps there stays, and so does the folder.
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != EEXIST &&
      errno != ENOENT)
    return os_error(errno);
  return {};
}

StoreResult<void> remove_specific(const MemoryFolder& folder, std::string_view category, std::string_view content) {
  if (auto checked = check_category(category); !checked) return checked;
  auto opened = open_folder(folder, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return {};
  const int dir = (*opened)->dir.get();
  const std::string name = file_name_of(category);
  auto fd = open_locked(dir, name, Access::ReadWrite);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (!*fd) return {};
  auto text = read_text((*fd)->get());
  if (!text) return std::unexpected(std::move(text.error()));
  std::string kept;
  bool first = true;
  for (std::string_view piece : pieces_of(*text)) {
    if (piece.find(content) != std::string_view::npos) continue;
    if (!first) kept += "\n\n";
    kept += piece;
    first = false;
  }
  struct stat st{};
  if (::fstat((*fd)->get(), &st) != 0) return os_error(errno);
  // Written while the lock is held: an append waiting for it goes to the
  // new file once it finds the old one replaced.
  if (auto replaced = base::replace_file_at(dir, name, kept, st.st_mode & 07777); !replaced)
    return os_error(code_of(replaced.error()));
  return {};
}

}  // namespace nuvex::mcp_servers::memory
