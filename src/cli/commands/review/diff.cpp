#include "cli/commands/review/diff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "core/subprocess/git_command.hpp"

namespace nuvex::cli::review {

namespace {

base::Error os_error(int err) {
  return base::Error::of(std::error_code(err, std::generic_category()),
                         fmt::format("{} (os error {})", std::strerror(err), err));
}

// How one git operation words its failures.
struct GitWording {
  std::string_view start_context;
  std::string_view failure_prefix;
  // Put before the decoding error of output that is not UTF-8; none leaves
  // the decoding error alone.
  std::string_view non_utf8_prefix;
};

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = base::decode_code_point(text, pos);
    if (!d.valid) return pos;
    pos += d.size;
  }
  return std::nullopt;
}

base::Result<std::string> run_git(base::ProcessSpec spec, const GitWording& wording) {
  // The review needs the whole diff; a cut one would review half a file.
  spec.output_limit = std::numeric_limits<std::size_t>::max();
  auto ran = base::run_process(spec);
  if (!ran) return std::unexpected(std::move(ran).error().context(std::string(wording.start_context)));
  if (!ran->status.success())
    return base::fail(fmt::format("{}: {}", wording.failure_prefix, base::to_valid_utf8(ran->stderr_data)));
  if (auto bad = first_invalid_utf8(ran->stdout_data))
    return base::fail(fmt::format("{}invalid utf-8 sequence from index {}", wording.non_utf8_prefix, *bad));
  return std::move(ran->stdout_data);
}

base::ProcessSpec git_in(const std::filesystem::path& root, std::initializer_list<std::string_view> args,
                         const std::optional<std::string>& range, const std::vector<std::string>& files) {
  base::ProcessSpec spec = subprocess::git_command();
  spec.cwd = root;
  spec.args.insert(spec.args.end(), {"-c", "core.quotePath=off"});
  for (std::string_view a : args) spec.args.emplace_back(a);
  spec.args.push_back(range ? *range : "HEAD");
  if (!files.empty()) {
    spec.args.emplace_back("--");
    spec.args.insert(spec.args.end(), files.begin(), files.end());
  }
  return spec;
}

// The paths of a listing git wrote with -z: each ends at a NUL and is
// exactly the name, where a line listing would quote any name holding a
// quote, a backslash or a control character.
std::vector<std::string> nul_separated(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    if (end != 0) paths.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return paths;
}

// The C escapes git writes in a quoted name, and reads back.
struct CEscape {
  char letter;
  char byte;
};
constexpr CEscape kCEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'a', '\a'}, {'b', '\b'}, {'f', '\f'},
                                 {'n', '\n'}, {'r', '\r'},   {'t', '\t'}, {'v', '\v'}};

bool needs_quoting(std::string_view path) {
  return std::ranges::any_of(path, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == '"' || c == '\\';
  });
}

// `side` + `path` as git writes it in a diff header with quotePath off:
// plain, or C-quoted when the name holds a quote, a backslash or a control
// character, so that the header stays one line and reads back whole.
std::string header_name(std::string_view side, std::string_view path) {
  if (!needs_quoting(path)) return std::string(side) + std::string(path);
  std::string out = "\"";
  out += side;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (auto escape = std::ranges::find(kCEscapes, c, &CEscape::byte); escape != std::end(kCEscapes)) {
      out += '\\';
      out += escape->letter;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\{:03o}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The plain names of a repository-relative path; none when it holds a
// component that could step outside (a leading "/" or "..").
std::optional<std::vector<std::string_view>> plain_names(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const std::size_t end = path.find('/');
    const std::string_view name = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    names.push_back(name);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::optional<std::string> read_link_at(int dir_fd, std::string_view name) {
  const std::string c_name(name);
  for (std::size_t size = 256;; size *= 2) {
    std::string buffer(size, '\0');
    const ssize_t n = ::readlinkat(dir_fd, c_name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
  }
}

struct NewFile {
  std::string_view mode;
  std::string content;
};

// What becomes of one untracked path: its new-file diff, left out on purpose
// (not a plain name, a directory reached through a link, neither a regular
// file nor a link, not UTF-8, too large), or an error when it could not be
// read at all.
using Untracked = base::Result<std::optional<NewFile>>;

Untracked unreadable(const base::Error& error) { return base::fail("cannot be read: " + error.message()); }

// Whether opening a directory on the way failed because it is a link, which
// the walk refuses to follow.
bool is_linked_directory(const base::Error& error) {
  const int code = base::file_error_code(error).value();
  return code == ELOOP || code == ENOTDIR;
}

Untracked read_untracked(int root_fd, std::string_view path, std::ostream& err) {
  const auto names = plain_names(path);
  if (!names) return std::nullopt;
  base::Fd dir;
  int parent = root_fd;
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    auto next = open_at(parent, (*names)[i], kDirectoryOpenFlags);
    if (!next) return is_linked_directory(next.error()) ? Untracked(std::nullopt) : unreadable(next.error());
    dir = std::move(*next);
    parent = dir.get();
  }
  const std::string_view last = names->back();
  auto file = open_at(parent, last, kFileOpenFlags);
  if (!file) {
    const int code = base::file_error_code(file.error()).value();
    // A socket or a device that refuses to open is no file to review.
    if (code == ENXIO || code == ENODEV) return std::nullopt;
    if (code != ELOOP) return unreadable(file.error());
    auto target = read_link_at(parent, last);
    if (!target) return unreadable(os_error(errno));
    if (!base::is_valid_utf8(*target)) return std::nullopt;
    return NewFile{"120000", std::move(*target)};
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return unreadable(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto too_large = [&] {
    err << "nuvex review: skipping untracked " << output::clean_terminal_text(path) << ": larger than 1 MiB\n";
    return std::nullopt;
  };
  if (static_cast<std::uintmax_t>(st.st_size) > kUntrackedFileLimit) return too_large();
  // Read one byte past the limit so a file that grew since fstat shows it.
  auto text = base::read_to_end(file->get(), kUntrackedFileLimit + 1);
  if (!text) return unreadable(text.error());
  if (text->size() > kUntrackedFileLimit) return too_large();
  if (!base::is_valid_utf8(*text)) return std::nullopt;
  return NewFile{"100644", std::move(*text)};
}

void append_new_file_diff(std::string& out, std::string_view path, const NewFile& file) {
  out += "diff --git ";
  out += header_name("a/", path);
  out += ' ';
  out += header_name("b/", path);
  out += "\nnew file mode ";
  out += file.mode;
  out += "\n--- /dev/null\n+++ ";
  out += header_name("b/", path);
  out += '\n';
  std::string_view content = file.content;
  if (content.empty()) return;
  const bool final_newline = content.ends_with('\n');
  const std::size_t newlines = static_cast<std::size_t>(std::ranges::count(content, '\n'));
  out += fmt::format("@@ -0,0 +1,{} @@\n", final_newline ? newlines : newlines + 1);
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    out += '+';
    out += content.substr(0, end);
    out += '\n';
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
  }
  if (!final_newline) out += "\\ No newline at end of file\n";
}

std::string_view without_side_prefix(std::string_view path) {
  if (path.starts_with("a/") || path.starts_with("b/")) path.remove_prefix(2);
  return path;
}

bool has_side_prefix(std::string_view path) { return path.starts_with("a/") || path.starts_with("b/"); }

std::string_view trim_start_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto d = base::decode_code_point(text, 0);
    if (!d.valid || !base::is_white_space(d.value)) break;
    text.remove_prefix(d.size);
  }
  return text;
}

std::optional<std::string> header_path(std::string_view line) {
  std::string_view text = line.substr(std::string_view("diff --git ").size());
  while (text.ends_with('\n')) text.remove_suffix(1);
  text = base::trim_white_space(text);
  if (text.starts_with('"')) {
    auto a_side = take_quoted(text);
    if (!a_side) return std::nullopt;
    const std::string_view rest = trim_start_white_space(a_side->second);
    std::string b_side;
    if (rest.starts_with('"')) {
      auto quoted = take_quoted(rest);
      if (!quoted) return std::nullopt;
      b_side = std::move(quoted->first);
    } else {
      b_side = rest;
    }
    if (has_side_prefix(b_side)) return std::string(without_side_prefix(b_side));
    if (has_side_prefix(a_side->first) && a_side->first.size() > 1)
      return std::string(without_side_prefix(a_side->first));
    return b_side;
  }
  auto decoded = [](std::string_view path) -> std::optional<std::string> {
    if (!path.starts_with('"')) return std::string(path);
    auto quoted = take_quoted(path);
    if (!quoted) return std::nullopt;
    return std::string(without_side_prefix(quoted->first));
  };
  if (const std::size_t b = text.find(" b/"); b != std::string_view::npos) return decoded(text.substr(b + 3));
  // A rename to a name git has to quote leaves the old name plain and the
  // new one quoted.
  if (const std::size_t b = text.find(" \"b/"); b != std::string_view::npos && text.starts_with("a/"))
    return decoded(text.substr(b + 1));
  if (text.starts_with("a/")) return std::string(text.substr(2));
  return std::nullopt;
}

}  // namespace

base::Result<std::string> find_repo_root() {
  base::ProcessSpec spec = subprocess::git_command();
  spec.args.insert(spec.args.end(), {"rev-parse", "--show-toplevel"});
  const std::string out =
      NUVEX_TRY(run_git(std::move(spec), {"failed to invoke git", "git rev-parse --show-toplevel failed", ""}));
  return std::string(base::trim_white_space(out));
}

base::Result<std::vector<std::string>> touched_files(const std::filesystem::path& root,
                                                     const std::optional<std::string>& range,
                                                     const std::vector<std::string>& files) {
  const std::string out =
      NUVEX_TRY(run_git(git_in(root, {"diff", "--no-ext-diff", "--name-only", "-z"}, range, files),
                        {"git diff --name-only failed", "git diff --name-only failed", ""}));
  return nul_separated(out);
}

base::Result<std::string> collect_diff(const std::filesystem::path& root, const std::optional<std::string>& range,
                                       const std::vector<std::string>& files) {
  return run_git(git_in(root, {"diff", "--no-ext-diff"}, range, files),
                 {"git diff failed", "git diff failed", "git diff returned non-UTF8 output: "});
}

base::Result<std::string> collect_diff_stat(const std::filesystem::path& root, const std::optional<std::string>& range,
                                            const std::vector<std::string>& files) {
  return run_git(git_in(root, {"diff", "--no-ext-diff", "--stat"}, range, files),
                 {"git diff --stat failed", "git diff --stat failed", "git diff --stat returned non-UTF8 output: "});
}

base::Result<base::Fd> open_untracked_root(const std::filesystem::path& root) {
  static constexpr std::string_view kNotNormalized = "repository root must be an absolute normalized path";
  auto it = root.begin();
  if (!root.has_root_directory() || root.has_root_name() || it == root.end() || *it != "/")
    return base::fail(std::string(kNotNormalized));
  base::Fd dir(::open("/", kDirectoryOpenFlags));
  if (!dir.valid()) return std::unexpected(os_error(errno));
  for (++it; it != root.end(); ++it) {
    const std::string& name = it->native();
    // A trailing "/" shows as an empty name; neither it nor "." moves.
    if (name.empty() || name == ".") continue;
    if (name == ".." || name.find('/') != std::string::npos) return base::fail(std::string(kNotNormalized));
    dir = NUVEX_TRY(open_at(dir.get(), name, kDirectoryOpenFlags));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return base::fail("repository root is not a directory");
  return dir;
}

base::Result<base::Fd> open_at(int dir_fd, std::string_view name, int flags) {
  if (name.find('\0') != std::string_view::npos) return base::fail("untracked path contains a NUL byte");
  const std::string c_name(name);
  base::Fd fd(::openat(dir_fd, c_name.c_str(), flags));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  return fd;
}

base::ProcessSpec untracked_git_command(int root_fd, const std::vector<std::string>& files) {
  base::ProcessSpec spec = subprocess::git_command();
  spec.cwd_fd = root_fd;
  spec.args.insert(spec.args.end(), {"-c", "core.quotePath=off", "ls-files", "-z", "--others", "--exclude-standard"});
  if (!files.empty()) {
    spec.args.emplace_back("--");
    spec.args.insert(spec.args.end(), files.begin(), files.end());
  }
  return spec;
}

base::Result<std::vector<std::string>> untracked_files(const base::Fd& root_fd, const std::vector<std::string>& files) {
  const std::string out = NUVEX_TRY(
      run_git(untracked_git_command(root_fd.get(), files), {"git ls-files failed", "git ls-files failed", ""}));
  return nul_separated(out);
}

UntrackedDiff synthesize_untracked_diff(const base::Fd& root_fd, const std::vector<std::string>& paths,
                                        std::ostream& err) {
  UntrackedDiff out;
  for (const std::string& path : paths) {
    auto file = read_untracked(root_fd.get(), path, err);
    if (!file) {
      err << "nuvex review: skipping untracked " << output::clean_terminal_text(path) << ": "
          << output::clean_terminal_text(file.error().message()) << "\n";
      out.unreadable.push_back(path);
    } else if (*file) {
      append_new_file_diff(out.text, path, **file);
    }
  }
  return out;
}

std::vector<FileChunk> split_diff_by_file(std::string_view diff) {
  std::vector<FileChunk> chunks;
  // Where the current chunk's header starts, and its path when the header
  // gave one; each chunk is cut from the diff in one piece.
  std::optional<std::size_t> start;
  std::string path;
  bool has_path = false;
  auto close = [&](std::size_t end) {
    if (start && has_path && end > *start)
      chunks.push_back({std::move(path), std::string(diff.substr(*start, end - *start))});
    has_path = false;
  };
  for (std::size_t pos = 0; pos < diff.size();) {
    const std::size_t newline = diff.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? diff.size() : newline + 1;
    const std::string_view line = diff.substr(pos, end - pos);
    if (line.starts_with("diff --git ")) {
      close(pos);
      start = pos;
      if (auto found = header_path(line)) {
        path = std::move(*found);
        has_path = true;
      }
    }
    pos = end;
  }
  close(diff.size());
  return chunks;
}

std::optional<std::pair<std::string, std::string_view>> take_quoted(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  std::string out;
  auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      if (!base::is_valid_utf8(out)) return std::nullopt;
      return std::pair{std::move(out), text.substr(i + 1)};
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    if (auto escape = std::ranges::find(kCEscapes, text[i], &CEscape::letter); escape != std::end(kCEscapes)) {
      out += escape->byte;
      continue;
    }
    if (i + 3 >= text.size() || !is_octal(text[i]) || !is_octal(text[i + 1]) || !is_octal(text[i + 2]))
      return std::nullopt;
    const int value = (text[i] - '0') * 64 + (text[i + 1] - '0') * 8 + (text[i + 2] - '0');
    if (value > 0xff) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return std::nullopt;
}

}  // namespace nuvex::cli::review
