#include "core/hints/import_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "provider_types/prompt_read_limit.hpp"

namespace nuvex::hints::import_files {

namespace fs = std::filesystem;

namespace {

// The wrapper's fixed parts: "--- Content from ", " ---\n", "\n--- End of ", " ---".
constexpr std::size_t WRAPPER_BYTES = 38;
constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

std::string display(const fs::path& path) { return base::to_valid_utf8(path.native()); }

void warn_unsafe_hint_file(const fs::path& hint_file, std::string_view error) {
  base::log::warn("Skipping unsafe hint file " + base::quoted_path(hint_file) + ": " + std::string(error));
}

void warn_unreadable(const fs::path& path, std::string_view error) {
  base::log::warn("Could not read file " + base::quoted_path(path) + ": " + std::string(error));
}

bool is_git_name(std::string_view name) {
  if (name.size() != 4) return false;
  constexpr std::string_view git = ".git";
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != git[i]) return false;
  return true;
}

bool is_file_or_link(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && (fs::is_regular_file(status) || fs::is_symlink(status));
}

bool is_git_directory(const fs::path& dir) {
  if (!is_file_or_link(dir / "HEAD")) return false;
  std::error_code ec;
  if (fs::is_directory(dir / "objects", ec) && fs::is_directory(dir / "refs", ec)) return true;
  return fs::is_regular_file(dir / "commondir", ec);
}

// Reads at most `limit` bytes of a file that must be valid UTF-8.
base::Result<std::string> read_utf8(const fs::path& path, std::size_t limit) {
  auto fd = NUVEX_TRY(base::open_file(path, O_RDONLY));
  auto text = base::read_to_end(fd.get(), limit);
  if (!text) return std::unexpected(std::move(text).error());
  if (!base::is_valid_utf8(*text)) return base::fail(std::string(NOT_UTF8));
  return std::move(*text);
}

std::string os_reason(const base::Error& error) {
  if (error.message() == NOT_UTF8) return error.message();
  return base::file_error_code(error).message();
}

std::optional<std::string> import_reference(const FileReference& ref, const fs::path& base_dir,
                                            const ImportBoundary& boundary, VisitedSet& visited, std::size_t depth,
                                            const gitignore::Gitignore& ignore, ImportBudget& budget) {
  if (depth >= MAX_IMPORT_DEPTH) return std::nullopt;
  if (budget.exhausted || budget.remaining_references == 0) {
    budget.exhausted = true;
    return std::nullopt;
  }
  --budget.remaining_references;
  if (visited.contains(ref.path)) return std::nullopt;
  auto unsafe = [&] {
    base::log::warn("Skipping unsafe file reference: " + base::quoted_path(ref.path));
    return std::nullopt;
  };
  if (ref.path.is_absolute() || contains_git_metadata_component(ref.path)) return unsafe();

  fs::path joined = base_dir / ref.path;
  std::optional<fs::path> taken;
  fs::path parent = joined.parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    fs::path canonical_parent = fs::canonical(parent, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      taken = joined;
    } else if (ec || !validate_canonical_path(canonical_parent, boundary, parent)) {
      return unsafe();
    }
  }
  if (!taken) {
    fs::path canonical = fs::canonical(joined, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      taken = joined;
    } else if (ec || !validate_canonical_path(canonical, boundary, joined)) {
      return unsafe();
    } else {
      taken = std::move(canonical);
    }
  }

  if (ignore.is_ignored(*taken, false)) {
    base::log::debug("Skipping ignored file reference: " + base::quoted_path(*taken));
    return std::nullopt;
  }
  if (!fs::is_regular_file(*taken, ec)) return std::nullopt;
  auto empty_cost = expanded_output_cost(ref.path, 0);
  if (!empty_cost || *empty_cost > budget.remaining_bytes) {
    budget.exhausted = true;
    return std::nullopt;
  }
  auto fits = [&](std::size_t length) {
    auto cost = expanded_output_cost(ref.path, length);
    if (!cost) return std::optional<std::size_t>();
    if (*cost > budget.remaining_bytes) {
      budget.exhausted = true;
      return std::optional<std::size_t>();
    }
    return cost;
  };
  std::uintmax_t size = fs::file_size(*taken, ec);
  if (ec || size > SIZE_MAX || !fits(static_cast<std::size_t>(size))) return std::nullopt;
  // Never read past what could still fit: the file may have grown since.
  auto content = read_utf8(*taken, budget.remaining_bytes - *empty_cost + 1);
  if (!content) {
    warn_unreadable(*taken, os_reason(content.error()));
    return std::nullopt;
  }
  auto cost = fits(content->size());
  if (!cost) return std::nullopt;
  budget.remaining_bytes -= *cost;
  if (budget.remaining_bytes == 0) budget.exhausted = true;

  visited.insert(ref.path);
  std::string inner = expand_file_content(*content, *taken, boundary, visited, depth + 1, ignore, budget);
  visited.erase(ref.path);
  std::string shown = display(ref.path);
  return "--- Content from " + shown + " ---\n" + inner + "\n--- End of " + shown + " ---";
}

}  // namespace

bool lies_within(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  if (d == dir.end()) return true;
  // "/a/b/" ends in an empty element.
  return std::next(d) == dir.end() && d->empty();
}

std::vector<FileReference> find_file_references(std::string_view text) {
  static const base::Regex pattern = *base::Regex::compile(FILE_REFERENCE_REGEX);
  std::vector<FileReference> refs;
  if (!base::is_valid_utf8(text)) return refs;
  base::Regex::Cursor cursor(pattern);
  std::size_t pos = 0;
  while (auto match = cursor.next(text, pos)) {
    std::size_t at = text.find('@', match->begin);
    refs.push_back(FileReference{fs::path(text.substr(at + 1, match->end - at - 1)), at, match->end});
    pos = match->end;
  }
  return refs;
}

std::optional<std::size_t> expanded_output_cost(const fs::path& reference, std::size_t content_length) {
  std::size_t ref = display(reference).size();
  std::size_t cost = 0;
  if (__builtin_mul_overflow(ref, std::size_t{2}, &cost) || __builtin_add_overflow(cost, WRAPPER_BYTES, &cost) ||
      __builtin_add_overflow(cost, content_length, &cost))
    return std::nullopt;
  return cost;
}

bool contains_git_metadata_component(const fs::path& path) {
  for (const auto& part : path)
    if (is_git_name(part.native())) return true;
  return false;
}

std::optional<std::string> read_git_pointer(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return std::nullopt;
  // O_NOFOLLOW and the second look guard against a swap after the first.
  auto fd = base::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::read_to_end(fd->get(), MAX_GIT_POINTER_BYTES + 1);
  if (!text || text->size() > MAX_GIT_POINTER_BYTES || !base::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<fs::path> canonical_git_directory(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
  return canonical;
}

std::optional<fs::path> resolve_git_path(const fs::path& base, std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = base::trim_white_space(line);
  if (line.empty()) return std::nullopt;
  fs::path path(line);
  return canonical_git_directory(path.is_absolute() ? path : base / path);
}

ImportBoundary import_boundary(const fs::path& canonical_dir) {
  ImportBoundary boundary{canonical_dir, {}};
  fs::path dot_git = canonical_dir / ".git";
  std::error_code ec;
  auto status = fs::symlink_status(dot_git, ec);
  if (ec || !fs::exists(status)) return boundary;
  std::optional<fs::path> git_dir;
  if (fs::is_regular_file(status)) {
    auto pointer = read_git_pointer(dot_git);
    if (pointer && pointer->size() >= 7 && pointer->starts_with("gitdir:"))
      git_dir = resolve_git_path(canonical_dir, std::string_view(*pointer).substr(7));
  } else {
    git_dir = canonical_git_directory(dot_git);
  }
  if (!git_dir) return boundary;
  boundary.git_dirs.push_back(*git_dir);
  if (auto common = read_git_pointer(*git_dir / "commondir")) {
    auto common_dir = resolve_git_path(*git_dir, *common);
    if (common_dir && *common_dir != *git_dir) boundary.git_dirs.push_back(*common_dir);
  }
  return boundary;
}

base::Result<fs::path> validate_canonical_path(const fs::path& canonical, const ImportBoundary& boundary,
                                               const fs::path& shown) {
  if (!lies_within(canonical, boundary.dir))
    return base::fail("Include: '" + display(shown) + "' is outside the import boundary '" + display(boundary.dir) +
                      "'");
  auto git_metadata = [&] { return base::fail("Git metadata path not allowed: '" + display(shown) + "'"); };
  if (contains_git_metadata_component(canonical.lexically_relative(boundary.dir))) return git_metadata();
  for (const auto& git_dir : boundary.git_dirs)
    if (lies_within(canonical, git_dir)) return git_metadata();
  for (fs::path dir = canonical; lies_within(dir, boundary.dir); dir = dir.parent_path()) {
    if (is_git_directory(dir)) return git_metadata();
    if (dir == dir.parent_path()) break;
  }
  return canonical;
}

std::string expand_file_content(std::string_view text, const fs::path& current_file, const ImportBoundary& boundary,
                                VisitedSet& visited, std::size_t depth, const gitignore::Gitignore& ignore,
                                ImportBudget& budget) {
  fs::path base_dir = current_file.parent_path();
  std::vector<FileReference> refs;
  if (text.size() > MAX_PARSE_BYTES) {
    base::log::warn("Content too large for file reference parsing: " + std::to_string(text.size()) +
                    " bytes (limit: " + std::to_string(MAX_PARSE_BYTES) + " bytes)");
  } else {
    refs = find_file_references(text);
  }
  std::string out;
  std::size_t pos = 0;
  for (const auto& ref : refs) {
    out.append(text.substr(pos, ref.start - pos));
    auto imported = import_reference(ref, base_dir, boundary, visited, depth, ignore, budget);
    if (imported) out += *imported;
    else out.append(text.substr(ref.start, ref.end - ref.start));
    pos = ref.end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string read_referenced_files(const fs::path& hint_file, const fs::path& boundary_dir, VisitedSet& visited,
                                  std::size_t depth, const gitignore::Gitignore& ignore) {
  ImportBudget budget;
  std::error_code ec;
  fs::path canonical_boundary = fs::canonical(boundary_dir, ec);
  if (ec) {
    warn_unsafe_hint_file(hint_file, "Import boundary directory not found");
    return {};
  }
  ImportBoundary boundary = import_boundary(canonical_boundary);
  auto check = [&](const fs::path& path) -> base::Result<fs::path> {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) return base::fail(error.message());
    return validate_canonical_path(canonical, boundary, path);
  };
  if (fs::path parent = hint_file.parent_path(); !parent.empty()) {
    if (auto checked = check(parent); !checked) {
      warn_unsafe_hint_file(hint_file, checked.error().message());
      return {};
    }
  }
  auto canonical_file = check(hint_file);
  if (!canonical_file) {
    warn_unsafe_hint_file(hint_file, canonical_file.error().message());
    return {};
  }
  // Read whole, but only when it is not larger than a model could take.
  auto text = base::read_file_within(*canonical_file, provider_types::kPromptReadLimit);
  if (text && !base::is_valid_utf8(*text)) text = base::fail(std::string(NOT_UTF8));
  if (!text) {
    warn_unreadable(hint_file, os_reason(text.error()));
    return {};
  }
  return expand_file_content(*text, hint_file, boundary, visited, depth, ignore, budget);
}

}  // namespace nuvex::hints::import_files
