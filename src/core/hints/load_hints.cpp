#include "core/hints/load_hints.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>

#include "core/hints/import_files.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::hints::load_hints {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string join(const std::vector<std::string>& texts) { return fmt::format("{}", fmt::join(texts, "\n")); }

}  // namespace

std::vector<std::string> get_context_filenames() {
  auto names = config::Config::global().get_param<std::vector<std::string>>("CONTEXT_FILE_NAMES");
  if (names) return std::move(*names);
  return {".nuvexhints", std::string(AGENTS_MD)};
}

std::optional<fs::path> find_git_root(const fs::path& path) {
  for (fs::path dir = path; !dir.empty(); dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(dir / ".git", ec)) return dir;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

std::vector<fs::path> get_local_directories(const std::optional<fs::path>& git_root, const fs::path& working_dir) {
  if (!git_root) return {working_dir};
  std::vector<fs::path> dirs;
  for (fs::path dir = working_dir;;) {
    dirs.push_back(dir);
    if (dir == *git_root) break;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = std::move(parent);
  }
  std::ranges::reverse(dirs);
  return dirs;
}

gitignore::Gitignore build_gitignore(const fs::path& working_dir) {
  return build_gitignore(working_dir, find_git_root(working_dir));
}

gitignore::Gitignore build_gitignore(const fs::path& working_dir, const std::optional<fs::path>& git_root) {
  auto dirs = get_local_directories(git_root, working_dir);
  // The paths asked about are canonical, so the root must be too: rooted at a
  // path through a link, the matcher would never see a path below it.
  std::error_code ec;
  fs::path root = fs::canonical(working_dir, ec);
  if (ec) root = working_dir;
  gitignore::GitignoreBuilder builder(root);
  for (const auto& dir : dirs) {
    fs::path file = dir / ".gitignore";
    if (is_file(file)) (void)builder.add_file(file);
  }
  return std::move(builder).build();
}

std::string load_hint_files(const fs::path& working_dir, const std::vector<std::string>& names,
                            const gitignore::Gitignore& ignore) {
  return load_hint_files(working_dir, names, ignore, find_git_root(working_dir));
}

std::string load_hints(const fs::path& working_dir) {
  const auto git_root = find_git_root(working_dir);
  return load_hint_files(working_dir, get_context_filenames(), build_gitignore(working_dir, git_root), git_root);
}

std::string load_hint_files(const fs::path& working_dir, const std::vector<std::string>& names,
                            const gitignore::Gitignore& ignore, const std::optional<fs::path>& git_root) {
  std::vector<fs::path> global_candidates;
  fs::path config_dir = config::Paths::config_dir();
  for (const auto& name : names) global_candidates.push_back(config_dir / name);
  if (std::ranges::find(names, AGENTS_MD) != names.end())
    global_candidates.push_back(config::Paths::shared_root_dir() / AGENTS_MD);

  std::vector<std::string> global_texts;
  for (const auto& file : global_candidates) {
    if (!is_file(file)) continue;
    fs::path parent = file.parent_path();
    import_files::VisitedSet visited;
    std::string text =
        import_files::read_referenced_files(file, parent, visited, 0, gitignore::Gitignore::empty(parent));
    if (!text.empty()) global_texts.push_back(std::move(text));
  }

  fs::path boundary = git_root.value_or(working_dir);
  std::vector<std::string> project_texts;
  for (const auto& dir : get_local_directories(git_root, working_dir)) {
    for (const auto& name : names) {
      fs::path file = dir / name;
      if (!is_file(file)) continue;
      import_files::VisitedSet visited;
      std::string text = import_files::read_referenced_files(file, boundary, visited, 0, ignore);
      if (!text.empty()) project_texts.push_back(std::move(text));
    }
  }

  std::string out;
  if (!global_texts.empty()) {
    out += GLOBAL_HINTS_HEADING;
    out += join(global_texts);
  }
  if (!project_texts.empty()) {
    if (!out.empty()) out += "\n\n";
    out += PROJECT_HINTS_HEADING;
    out += join(project_texts);
  }
  return out;
}

std::optional<fs::path> resolve_to_parent_dir(std::string_view path_text, const fs::path& working_dir) {
  fs::path path(path_text);
  if (!path.is_absolute()) path = working_dir / path;
  // "dir/" names dir, whose parent is wanted like that of any other path.
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::nullopt;
  return parent;
}

}  // namespace nuvex::hints::load_hints
