#include "core/tools/developer/edit.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/path_lock.hpp"
#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "core/tools/developer/visible_text.hpp"
#include "json_schema/builder.hpp"

namespace nuvex::tools::developer {

namespace fs = std::filesystem;
using base::Json;
using base::Result;

namespace {

std::string os_text(std::error_code code) { return fmt::format("{} (os error {})", code.message(), code.value()); }
std::string os_text(const base::Error& error) { return os_text(base::file_error_code(error)); }

namespace codec = base::codec;

constexpr auto kWriteFields =
    codec::record<FileWriteParams>("FileWriteParams", codec::required("path", &FileWriteParams::path),
                                   codec::required("content", &FileWriteParams::content))
        .objects_only()
        .in_table_order();

constexpr auto kEditFields =
    codec::record<FileEditParams>("FileEditParams", codec::required("path", &FileEditParams::path),
                                  codec::required("before", &FileEditParams::before),
                                  codec::required("after", &FileEditParams::after))
        .objects_only()
        .in_table_order();

constexpr auto kReadFields =
    codec::record<FileReadParams>("FileReadParams", codec::required("path", &FileReadParams::path),
                                  codec::optional("line", &FileReadParams::line),
                                  codec::optional("limit", &FileReadParams::limit))
        .objects_only()
        .in_table_order();

// The file a write lands in: `path`, or what its symbolic links lead to.
// Only the last component is followed; the folders on the way are the
// kernel's to follow.
Result<fs::path> follow_links(fs::path path) {
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(base::Error::of(ec, os_text(ec)));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  const std::error_code loop(ELOOP, std::generic_category());
  return std::unexpected(base::Error::of(loop, os_text(loop)));
}

// The key under which writers of one file take turns.
fs::path lock_key(const fs::path& target) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(target, ec);
  return ec ? fs::absolute(target, ec).lexically_normal() : key;
}

// Replaces `target` (no symbolic link) with `bytes`: atomically where that
// keeps the file what it was, in place where a rename would break its hard
// links or the folder will not take the temporary file.
Result<void> replace_file(const fs::path& target, std::string_view bytes) {
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISREG(st.st_mode) && st.st_nlink > 1) return base::write_file_in_place(target, bytes);
  auto written = base::write_file_atomically(target, bytes, base::FileMode::KeepExisting);
  if (written || !exists || !S_ISREG(st.st_mode)) return written;
  const int err = base::file_error_code(written.error()).value();
  // Only a refusal of the folder: after a full disk, truncating the file
  // would lose what it holds.
  if (err == EACCES || err == EPERM)
    if (auto in_place = base::write_file_in_place(target, bytes)) return in_place;
  return written;
}

std::string preview(std::string_view content) {
  if (content.empty()) return "(file is empty)";
  const auto lines = split_lines(content);
  std::string out;
  const std::size_t shown = std::min<std::size_t>(lines.size(), 20);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("{:>4}: {}", i + 1, lines[i]);
  }
  if (lines.size() > 20) out += fmt::format("\n... ({} more lines)", lines.size() - 20);
  return out;
}

// The first line of `content` that holds the first line of `before`, or
// whose own trimmed text that line holds (so a blank line always matches).
std::optional<std::size_t> closest_line(std::string_view content, std::string_view before) {
  if (before.empty()) return std::nullopt;
  std::string_view first = before.substr(0, before.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = base::trim_white_space(first);
  if (first.empty()) return std::nullopt;
  std::size_t number = 0;
  for (std::string_view line : split_lines(content)) {
    ++number;
    if (line.find(first) != std::string_view::npos ||
        first.find(base::trim_white_space(line)) != std::string_view::npos)
      return number;
  }
  return std::nullopt;
}

std::string fenced(std::string_view text) { return fmt::format("```\n{}\n```", text); }

}  // namespace

Json FileWriteParams::schema() {
  return json_schema::RecordSchema("FileWriteParams")
      .field("path", json_schema::string())
      .field("content", json_schema::string())
      .json();
}

Result<FileWriteParams> from_json(Json& value, base::Tag<FileWriteParams>) { return codec::read(kWriteFields, value); }

Json FileEditParams::schema() {
  return json_schema::RecordSchema("FileEditParams")
      .field("path", json_schema::string())
      .field("before", json_schema::string())
      .field("after", json_schema::string())
      .json();
}

Result<FileEditParams> from_json(Json& value, base::Tag<FileEditParams>) { return codec::read(kEditFields, value); }

Json FileReadParams::schema() {
  return json_schema::RecordSchema("FileReadParams")
      .field("path", json_schema::string().describe("Absolute path to the file to read."))
      .optional_field("line", json_schema::integer()
                                  .describe("Line number to start reading from (1-based).")
                                  .nullable()
                                  .format("uint32")
                                  .minimum(1))
      .optional_field(
          "limit",
          json_schema::integer().describe("Maximum number of lines to read.").nullable().format("uint32").minimum(0))
      .json();
}

Result<FileReadParams> from_json(Json& value, base::Tag<FileReadParams>) { return codec::read(kReadFields, value); }

fs::path resolve_path(std::string_view path, const std::optional<fs::path>& working_dir) {
  fs::path given{std::string(path)};
  if (given.is_absolute()) return given;
  if (working_dir) return *working_dir / given;
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  return (ec ? fs::path(".") : current) / given;
}

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::ranges::count(text, '\n')) + (text.back() == '\n' ? 0 : 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string get_line_context(std::string_view content, std::size_t line, std::size_t context) {
  const auto lines = split_lines(content);
  const std::size_t start = line > context + 1 ? line - context - 1 : 0;
  const std::size_t end = std::min(lines.size(), line + context);
  std::string out;
  for (std::size_t i = start; i < end; ++i) {
    if (i > start) out += '\n';
    out += lines[i];
  }
  return out;
}

namespace {

// Where the one occurrence of `before` starts, or the message that helps to
// try again.
base::Expected<std::size_t, std::string> find_unique(std::string_view content, std::string_view before) {
  // Byte offsets of the occurrences: the first two, and how many in all.
  std::vector<std::size_t> shown;
  std::size_t count = 0;
  if (before.empty()) {
    // An empty text occurs before every character and at the end.
    count = base::count_code_points(content) + 1;
    shown.push_back(0);
    if (count > 1) shown.push_back(base::code_point_offset(content, 1));
  } else {
    for (std::size_t at = content.find(before); at != std::string_view::npos;
         at = content.find(before, at + before.size())) {
      if (shown.size() < 2) shown.push_back(at);
      ++count;
    }
  }

  if (count == 1) return shown[0];

  if (count > 1) {
    std::string message =
        fmt::format("Found {} matches. Please provide more context to identify a unique match:\n", count);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const std::size_t line = 1 + static_cast<std::size_t>(std::count(
                                       content.begin(), content.begin() + static_cast<long>(shown[i]), '\n'));
      message += fmt::format("\nMatch {} (line {}):\n{}", i + 1, line, fenced(get_line_context(content, line, 1)));
    }
    if (count > 2) message += fmt::format("\n\n...and {} more", count - 2);
    return std::unexpected(std::move(message));
  }

  std::string message = "No match found for the specified text.";
  if (auto line = closest_line(content, before))
    message += "\n\nDid you mean:\n" + fenced(get_line_context(content, *line, 2));
  message += "\n\nFile preview:\n" + fenced(preview(content));
  return std::unexpected(std::move(message));
}

}  // namespace

base::Expected<std::string, std::string> string_replace(std::string_view content, std::string_view before,
                                                        std::string_view after) {
  const auto at = find_unique(content, before);
  if (!at) return std::unexpected(at.error());
  std::string out;
  out.reserve(content.size() - before.size() + after.size());
  out.append(content.substr(0, *at));
  out.append(after);
  out.append(content.substr(*at + before.size()));
  return out;
}

mcp::CallToolResult EditTools::file_write_with_cwd(const FileWriteParams& params,
                                                   const std::optional<fs::path>& working_dir) const {
  const fs::path path = resolve_path(params.path, working_dir);
  const fs::path parent = path.parent_path();
  if (struct stat st{}; !parent.empty() && ::stat(parent.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return visible_result(fmt::format("Failed to create directory {}: {}", parent.string(), os_text(ec)), true);
  }
  const auto failed = [&](const base::Error& error) {
    return visible_result(fmt::format("Failed to write {}: {}", params.path, os_text(error)), true);
  };

  auto target = follow_links(path);
  if (!target) return failed(target.error());
  std::lock_guard lock(base::path_lock(lock_key(*target)));
  struct stat st {};
  const bool existed = ::stat(target->c_str(), &st) == 0;
  if (auto written = replace_file(*target, params.content); !written) return failed(written.error());
  return visible_result(
      fmt::format("{} {} ({} lines)", existed ? "Wrote" : "Created", params.path, count_lines(params.content)), false);
}

mcp::CallToolResult EditTools::file_edit_with_cwd(const FileEditParams& params,
                                                  const std::optional<fs::path>& working_dir) const {
  const fs::path path = resolve_path(params.path, working_dir);
  const auto read_failed = [&](const std::string& reason) {
    return visible_result(fmt::format("Failed to read {}: {}", params.path, reason), true);
  };

  auto target = follow_links(path);
  if (!target) return read_failed(os_text(target.error()));
  std::lock_guard lock(base::path_lock(lock_key(*target)));
  auto content = base::read_file(*target);
  if (!content) return read_failed(os_text(content.error()));
  if (!base::is_valid_utf8(*content)) return read_failed("stream did not contain valid UTF-8");

  // Replaced within the text as read: a large file is not copied into a
  // second buffer, which costs more than the search itself.
  const auto at = find_unique(*content, params.before);
  if (!at) return visible_result(at.error(), true);
  content->replace(*at, params.before.size(), params.after);
  if (auto written = replace_file(*target, *content); !written)
    return visible_result(fmt::format("Failed to write {}: {}", params.path, os_text(written.error())), true);
  return visible_result(fmt::format("Edited {} ({} lines -> {} lines)", params.path, count_lines(params.before),
                                    count_lines(params.after)),
                        false);
}

}  // namespace nuvex::tools::developer
