#include "core/tools/summarize/collect.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace nuvex::tools::summarize {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Component by component, as a path prefix is meant.
bool starts_with_path(const fs::path& path, const fs::path& prefix) {
  auto [prefix_end, path_it] = std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end());
  (void)path_it;
  return prefix_end == prefix.end();
}

fs::path without_leading_dot_slash(const fs::path& path) {
  const auto& text = path.native();
  return text.starts_with("./") ? fs::path(text.substr(2)) : path;
}

}  // namespace

std::size_t count_lines(std::string_view text) {
  auto feeds = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  return feeds + (!text.empty() && !text.ends_with('\n') ? 1 : 0);
}

gitignore::Gitignore build_gitignore(const fs::path& working_dir) {
  // Rooted where the walk's canonical paths are, so a working directory
  // reached through a link still has its patterns apply.
  std::error_code ec;
  fs::path root = fs::canonical(working_dir, ec);
  if (ec) root = without_leading_dot_slash(working_dir);
  gitignore::GitignoreBuilder builder(root);
  const fs::path file = root / ".gitignore";
  if (fs::is_regular_file(file, ec)) {
    if (auto added = builder.add_file(file); !added) {
      base::log::debug("Ignoring an unreadable .gitignore",
                       {{"path", file.string()}, {"error", added.error().full_message()}});
    }
  }
  static_cast<void>(builder.add_line(".git/"));
  return std::move(builder).build();
}

std::optional<std::string> file_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

bool should_include_file(const fs::path& path, const std::optional<std::vector<std::string>>& extensions) {
  if (!extensions) return true;
  auto extension = file_extension(path);
  if (!extension || !base::is_valid_utf8(*extension)) return false;
  const auto wanted = base::to_lower(*extension);
  return std::ranges::any_of(*extensions, [&](const std::string& entry) { return base::to_lower(entry) == wanted; });
}

CollectResult collect_file(const fs::path& path, std::vector<CollectedFile>& files, std::uintmax_t& total_bytes) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) {
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected(fmt::format("Failed to get metadata for {}: {}", path.string(), os_text(ec)));
  }
  const auto size = static_cast<std::uintmax_t>(metadata.st_size);
  if (size > kMaxFileBytes) {
    base::log::debug(fmt::format("Skipping large file {} ({}KB)", path.string(), size / 1024));
    return {};
  }
  // The path was checked a moment ago; what is opened must still be that
  // regular file, not a link put in its place (which could lead out of the
  // working directory) or a pipe that would block the read. And no more than
  // the limit is read, in case the file grew since.
  auto fd = base::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat opened {};
  if (fd && (::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode))) {
    base::log::debug(fmt::format("Skipping file {}: no longer a regular file", path.string()));
    return {};
  }
  auto content =
      fd ? base::read_to_end(fd->get(), kMaxFileBytes + 1) : base::Result<std::string>(std::unexpected(fd.error()));
  if (!content) {
    base::log::debug(fmt::format("Skipping file {}: {}", path.string(), content.error().full_message()));
    return {};
  }
  if (content->size() > kMaxFileBytes) {
    base::log::debug(fmt::format("Skipping large file {} ({}KB)", path.string(), content->size() / 1024));
    return {};
  }
  if (!base::is_valid_utf8(*content)) {
    base::log::debug(fmt::format("Skipping file {}: stream did not contain valid UTF-8", path.string()));
    return {};
  }
  total_bytes += content->size();
  if (total_bytes > kMaxTotalBytes) {
    base::log::debug("Total content size limit reached, stopping collection");
    return std::unexpected(fmt::format("Total content size limit exceeded: {} bytes over the {} byte limit",
                                       total_bytes - kMaxTotalBytes, kMaxTotalBytes));
  }
  const auto lines = count_lines(*content);
  files.push_back(CollectedFile{.path = path, .content = std::move(*content), .lines = lines});
  return {};
}

CollectResult collect_from_dir(const fs::path& dir, const std::optional<std::vector<std::string>>& extensions,
                               const gitignore::Gitignore& ignore, std::vector<CollectedFile>& files,
                               std::uintmax_t& total_bytes) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("Failed to read directory: " + os_text(ec));
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // Byte order of the names; std::string compares bytes as unsigned.
  std::ranges::sort(entries, {}, [](const fs::path& p) { return p.filename().native(); });

  for (const auto& entry : entries) {
    const auto status = fs::symlink_status(entry, ec);
    if (ec) {
      base::log::debug(fmt::format("Skipping {}: failed to get metadata: {}", entry.string(), os_text(ec)));
      continue;
    }
    if (fs::is_symlink(status)) continue;
    const bool is_dir = fs::is_directory(status);
    // Each level is tested before the walk goes down, so the entry alone is
    // tested: a folder named on purpose is read even when it is ignored.
    if (ignore.matched(entry, is_dir)) continue;
    if (is_dir) {
      if (auto done = collect_from_dir(entry, extensions, ignore, files, total_bytes); !done) return done;
    } else if (fs::is_regular_file(status) && should_include_file(entry, extensions)) {
      if (auto done = collect_file(entry, files, total_bytes); !done) return done;
    }
  }
  return {};
}

base::Expected<std::vector<CollectedFile>, std::string> collect_files(
    const std::vector<std::string>& paths, const std::optional<std::vector<std::string>>& extensions,
    const fs::path& working_dir, const gitignore::Gitignore& ignore) {
  std::error_code ec;
  const fs::path root = fs::canonical(working_dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to canonicalize working directory {}: {}", working_dir.string(), os_text(ec)));
  }
  std::vector<CollectedFile> files;
  std::uintmax_t total_bytes = 0;
  for (const auto& entry : paths) {
    const fs::path relative(entry);
    if (relative.is_absolute()) return std::unexpected("Absolute paths are not allowed: " + entry);
    const fs::path joined = root / relative;
    const auto status = fs::status(joined, ec);
    if (ec || !fs::exists(status)) return std::unexpected("Path does not exist: " + joined.string());
    const fs::path canonical = fs::canonical(joined, ec);
    if (ec) return std::unexpected(fmt::format("Failed to canonicalize path {}: {}", joined.string(), os_text(ec)));
    if (!starts_with_path(canonical, root))
      return std::unexpected("Path escapes working directory: " + joined.string());

    CollectResult done;
    if (fs::is_directory(status)) {
      done = collect_from_dir(canonical, extensions, ignore, files, total_bytes);
    } else if (fs::is_regular_file(status) && should_include_file(canonical, extensions)) {
      done = collect_file(canonical, files, total_bytes);
    }
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return files;
}

}  // namespace nuvex::tools::summarize
