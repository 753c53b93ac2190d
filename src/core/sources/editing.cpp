#include "core/sources/editing.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/contained_file.hpp"
#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/folder.hpp"
#include "base/utf8.hpp"
#include "core/sources/frontmatter.hpp"
#include "core/sources/skill_file.hpp"
#include "store/config/paths.hpp"

namespace nuvex::sources {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxAgentNameChars = 80;
constexpr std::size_t kMaxSlugChars = 64;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string trim_hyphens(std::string text) {
  const auto first = text.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('-');
  return text.substr(first, last - first + 1);
}

std::unexpected<SourceError> create_dir_error(const std::string& why) {
  return failed("Failed to create source directory: " + why);
}

// The checked path of an agent file that may be changed.
SourceResult<fs::path> writable_agent_file(std::string_view path, const std::vector<SourceRoot>& extra) {
  auto file = resolve_agent_file_with_roots(path, extra);
  if (!file) return file;
  const bool read_only =
      std::ranges::any_of(extra, [&](const SourceRoot& r) { return !r.writable && is_under_root(*file, r.path); });
  if (read_only) return invalid("Source is read-only");
  return file;
}

std::string errno_text(const fs::path& path, int error) {
  return fmt::format("{}: {}", path.string(), std::generic_category().message(error));
}

// Empties the folder open as `dir` (shown as `shown`), depth first.
base::Expected<void, std::string> remove_contents(int dir, const fs::path& shown) {
  auto emptied = base::remove_folder_contents(dir);
  if (!emptied) {
    const auto& where = emptied.error().path;
    return std::unexpected(errno_text(where.empty() ? shown : shown / where, emptied.error().code.value()));
  }
  return {};
}

std::unexpected<SourceError> source_not_found(std::string_view path) {
  return invalid(fmt::format("Source \"{}\" not found", path));
}

}  // namespace

bool is_refused_write_target(const base::Error& error) {
  const auto code = base::file_error_code(error);
  return code == std::errc::too_many_symbolic_link_levels || code == std::errc::is_a_directory ||
         code == std::errc::invalid_argument;
}

// A link or folder swapped in after the path was checked is left alone.
base::Expected<void, std::string> unlink_regular_file(const fs::path& folder, const fs::path& name) {
  auto dir = base::open_folder(folder);
  if (!dir) return std::unexpected(errno_text(folder, base::file_error_code(dir.error()).value()));
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(errno_text(folder / name, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(errno_text(folder / name, EINVAL));
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) return std::unexpected(errno_text(folder / name, errno));
  return {};
}

std::map<std::string, base::Json> read_existing_skill_properties(const fs::path& folder) {
  auto text = read_source_path(folder / "SKILL.md");
  return text ? skill_frontmatter_metadata(*text) : std::map<std::string, base::Json>{};
}

SourceResult<fs::path> rewrite_skill_folder(const fs::path& folder, std::string_view new_name,
                                            std::string_view skill_md) {
  const auto current = folder.filename();
  if (current.empty()) return failed("Failed to resolve source directory name");
  const auto parent = folder.parent_path();
  const bool renaming = current.native() != new_name;
  if (renaming && parent.empty()) return failed("Failed to resolve source base directory");
  const auto target = parent / std::string(new_name);
  std::error_code ec;
  // A name that cannot be looked at is left to the rename to refuse.
  if (renaming && fs::exists(fs::symlink_status(target, ec)))
    return invalid(fmt::format("A source named \"{}\" already exists", new_name));

  auto old_text = base::read_source_file(folder, "SKILL.md");
  auto written = base::write_source_file(folder, "SKILL.md", skill_md);
  if (!written && is_refused_write_target(written.error()))
    return source_not_found(base::to_valid_utf8(folder.native()));
  if (!written) return failed("Failed to write SKILL.md: " + written.error().message());
  if (!renaming) return folder;

  auto parent_dir = base::open_folder(parent, base::LinkAtEnd::Follow);
  // A name taken since the check above is not replaced.
  if (parent_dir &&
      ::renameat2(parent_dir->get(), current.c_str(), parent_dir->get(), target.filename().c_str(), RENAME_NOREPLACE) == 0)
    return target;
  const int error = parent_dir ? errno : base::file_error_code(parent_dir.error()).value();
  if (old_text) (void)base::write_source_file(folder, "SKILL.md", *old_text);
  if (error == EEXIST) return invalid(fmt::format("A source named \"{}\" already exists", new_name));
  return failed("Failed to rename source directory: " + errno_text(folder, error));
}

SourceResult<void> remove_skill_folder(const fs::path& folder) {
  const auto cannot_delete = [](const std::string& why) { return failed("Failed to delete source: " + why); };
  // What stands there now is no skill folder (a link, or gone since it was
  // resolved): the same answer an update of it gets.
  const auto no_skill = [&] { return source_not_found(base::to_valid_utf8(folder.native())); };
  const auto parent = folder.parent_path();
  const auto name = folder.filename();
  if (name.empty() || parent.empty()) return cannot_delete(errno_text(folder, EINVAL));
  auto parent_dir = base::open_folder(parent, base::LinkAtEnd::Follow);
  if (!parent_dir) return cannot_delete(errno_text(parent, base::file_error_code(parent_dir.error()).value()));
  auto dir = base::open_folder_at(parent_dir->get(), name.native());
  if (!dir) {
    const int error = base::file_error_code(dir.error()).value();
    if (error == ENOENT || error == ELOOP || error == ENOTDIR) return no_skill();
    return cannot_delete(errno_text(folder, error));
  }
  struct stat st {};
  if (::fstatat(dir->get(), "SKILL.md", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (error == ENOENT) return no_skill();
    return cannot_delete(errno_text(folder / "SKILL.md", error));
  }
  if (!S_ISREG(st.st_mode)) return no_skill();
  if (auto emptied = remove_contents(dir->get(), folder); !emptied) return cannot_delete(emptied.error());
  if (::unlinkat(parent_dir->get(), name.c_str(), AT_REMOVEDIR) != 0) return cannot_delete(errno_text(folder, errno));
  return {};
}

SourceResult<void> validate_agent_name(std::string_view name) {
  const auto trimmed = base::trim_white_space(name);
  if (trimmed.empty()) return invalid("Agent name must not be empty");
  if (base::count_code_points(trimmed) > kMaxAgentNameChars)
    return invalid(fmt::format("Invalid agent name \"{}\". Names must be at most 80 characters.", name));
  if (trimmed.find_first_of("/\\") != std::string_view::npos)
    return invalid(fmt::format("Invalid agent name \"{}\". Names must not contain path separators.", name));
  return {};
}

std::string slugify_agent_name(std::string_view name) {
  const auto lower = base::to_lower(name);
  std::string slug;
  // Every byte of a non-ASCII character turns into a hyphen; the runs collapse
  // below, so one character or several leave the same single hyphen.
  for (char c : lower) {
    const char out = is_ascii_alnum(c) ? c : '-';
    if (out == '-' && !slug.empty() && slug.back() == '-') continue;
    slug.push_back(out);
  }
  slug = trim_hyphens(std::move(slug));
  if (slug.empty()) return "agent";
  if (slug.size() > kMaxSlugChars) slug.resize(kMaxSlugChars);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

SourceResult<SourceEntry> create_agent_source(std::string_view name, std::string_view description,
                                              std::string_view content,
                                              const std::map<std::string, base::Json>& properties, bool global,
                                              const std::optional<std::string>& project_dir) {
  if (auto valid = validate_agent_name(name); !valid) return std::unexpected(valid.error());
  fs::path folder;
  if (global) {
    folder = config::Paths::get_dir(config::DirKind::SharedAgents);
  } else {
    if (!project_dir) return invalid("projectDir is required when global is false");
    if (base::trim_white_space(*project_dir).empty())
      return invalid("projectDir must not be empty when global is false");
    folder = fs::path(*project_dir) / ".agents" / "agents";
  }
  auto text = build_source_markdown(name, description, content, properties);
  if (!text) return std::unexpected(text.error());

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return create_dir_error(fmt::format("{}: {}", folder.string(), ec.message()));
  const auto canonical = fs::canonical(folder, ec);
  if (ec) return create_dir_error(fmt::format("{}: {}", folder.string(), ec.message()));

  // An exclusive create in the opened folder: a name taken meanwhile, by a
  // file, a folder or a link, moves on to the next number instead of being
  // overwritten or followed.
  const auto slug = slugify_agent_name(name);
  for (int n = 1;; ++n) {
    const auto file = n == 1 ? slug + ".md" : fmt::format("{}-{}.md", slug, n);
    auto created = base::create_source_file(canonical, file, *text);
    if (created) return agent_source_entry(canonical / file, global, true);
    if (base::file_error_code(created.error()) != std::errc::file_exists)
      return failed("Failed to write agent file: " + created.error().message());
  }
}

SourceResult<std::map<std::string, base::Json>> read_existing_agent_properties(const fs::path& file) {
  auto text = read_source_path(file);
  if (!text) return std::map<std::string, base::Json>{};
  if (std::holds_alternative<NoFrontmatter>(parse_frontmatter(*text))) return std::map<std::string, base::Json>{};
  auto parsed = parse_agent_frontmatter(*text);
  if (!parsed)
    return invalid(
        fmt::format("Agent file {} keeps its properties in front matter that does not read ({}); it is "
                    "left as it is until they are given or the file is fixed",
                    base::quoted_path(file), parsed.error().message));
  return std::move(parsed->frontmatter.properties);
}

SourceResult<SourceEntry> update_agent_source(std::string_view path, std::string_view name,
                                              std::string_view description, std::string_view content,
                                              const std::optional<std::map<std::string, base::Json>>& properties,
                                              const std::vector<SourceRoot>& extra) {
  if (auto valid = validate_agent_name(name); !valid) return std::unexpected(valid.error());
  auto file = writable_agent_file(path, extra);
  if (!file) return std::unexpected(file.error());
  const bool global = is_global_agent_file(*file);
  std::map<std::string, base::Json> kept;
  if (!properties) {
    auto existing = read_existing_agent_properties(*file);
    if (!existing) return std::unexpected(std::move(existing).error());
    kept = std::move(*existing);
  }
  auto text = build_source_markdown(name, description, content, properties ? *properties : kept);
  if (!text) return std::unexpected(text.error());
  // A temp file renamed over the name: a failed write leaves the old agent,
  // and a name that is a link, a second name of its file or no file at all is
  // no agent this call may change.
  auto written = base::write_source_file(file->parent_path(), file->filename(), *text);
  if (!written && is_refused_write_target(written.error())) return source_not_found(path);
  if (!written) return failed("Failed to write agent file: " + written.error().message());
  return agent_source_entry(*file, global, true);
}

SourceResult<void> delete_agent_source(std::string_view path, const std::vector<SourceRoot>& extra) {
  auto file = writable_agent_file(path, extra);
  if (!file) return std::unexpected(file.error());
  auto removed = unlink_regular_file(file->parent_path(), file->filename());
  if (!removed) return failed("Failed to delete source: " + removed.error());
  return {};
}

}  // namespace nuvex::sources
