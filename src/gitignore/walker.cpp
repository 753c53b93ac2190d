#include "gitignore/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "gitignore/gitignore.hpp"

namespace nuvex::gitignore {

namespace fs = std::filesystem;

namespace {

// An ignore file's patterns, rooted at `root`. Lines git could never match
// are dropped one by one, so one bad line does not cost the whole file.
std::optional<Gitignore> load_patterns(const fs::path& root, std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  GitignoreBuilder builder(root);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    (void)builder.add_line(line);
  }
  Gitignore built = std::move(builder).build();
  if (built.pattern_count() == 0) return std::nullopt;
  return built;
}

std::optional<Gitignore> load_file(const fs::path& root, const fs::path& file) {
  auto text = base::read_file(file);
  if (!text) return std::nullopt;
  return load_patterns(root, *text);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The value of `core.excludesFile` in one git config file, if it sets it.
// Only what that key needs of the format: sections, comments, quotes.
std::optional<std::string> excludes_file_setting(const fs::path& config) {
  auto text = base::read_file(config);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      std::string_view section = trim(line.substr(1, close == std::string_view::npos ? close : close - 1));
      in_core = base::equal_ignoring_ascii_case(section, "core");
      line = close == std::string_view::npos ? std::string_view() : trim(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || !base::equal_ignoring_ascii_case(trim(line.substr(0, eq)), "excludesfile"))
      continue;
    std::string_view raw = trim(line.substr(eq + 1));
    std::string value;
    bool quoted = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && i + 1 < raw.size()) {
        char next = raw[++i];
        value += next == 't' ? '\t' : next == 'n' ? '\n' : next;
      } else if (!quoted && (c == '#' || c == ';')) {
        break;
      } else {
        value += c;
      }
    }
    value = std::string(trim(value));
    if (value.starts_with("~/")) value = env("HOME") + value.substr(1);
    found = std::move(value);
  }
  return found;
}

// The text of the user's global excludes file, or nothing.
std::optional<std::string> global_excludes_text() {
  const std::string home = env("HOME");
  const std::string xdg = env("XDG_CONFIG_HOME");
  const fs::path config_home = !xdg.empty() ? fs::path(xdg) : home.empty() ? fs::path() : fs::path(home) / ".config";
  std::optional<std::string> setting;
  // Later files win, as in git: the XDG file is read before ~/.gitconfig.
  if (!config_home.empty())
    if (auto value = excludes_file_setting(config_home / "git" / "config")) setting = std::move(value);
  if (!home.empty())
    if (auto value = excludes_file_setting(fs::path(home) / ".gitconfig")) setting = std::move(value);
  fs::path file;
  if (setting && !setting->empty()) file = *setting;
  else if (!config_home.empty()) file = config_home / "git" / "ignore";
  if (file.empty()) return std::nullopt;
  auto text = base::read_file(file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The exclude file of the repository whose top is `dir`, following the
// "gitdir:" file of a worktree or submodule to the git folder it names.
fs::path exclude_file(const fs::path& dir) {
  const fs::path dot_git = dir / ".git";
  std::error_code ec;
  if (fs::is_directory(dot_git, ec)) return dot_git / "info" / "exclude";
  auto text = base::read_file(dot_git);
  if (!text) return {};
  std::string_view line = trim(*text);
  if (!line.starts_with("gitdir:")) return {};
  fs::path git_dir = dir / fs::path(std::string(trim(line.substr(7))));
  if (auto common = base::read_file(git_dir / "commondir"))
    return (git_dir / fs::path(std::string(trim(*common)))).lexically_normal() / "info" / "exclude";
  return git_dir / "info" / "exclude";
}

// The rules one folder contributes.
struct FolderRules {
  fs::path dir;
  std::optional<Gitignore> ignore{};     // ".ignore"
  std::optional<Gitignore> gitignore{};  // ".gitignore"
  std::optional<Gitignore> exclude{};    // the repository's info/exclude, at a repository's top only
  bool repository_top = false;
};

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Which of the names that decide a folder's rules it may hold; one marked
// false is not looked for.
struct RuleFiles {
  bool ignore = false;
  bool gitignore = false;
  bool git = false;
};

// A folder's rules. A walked folder passes what its listing holds, so one
// without ignore files costs no lookups.
FolderRules load_rules(const fs::path& dir, RuleFiles present) {
  FolderRules rules{.dir = dir};
  if (present.ignore) rules.ignore = load_file(dir, dir / ".ignore");
  if (present.gitignore) rules.gitignore = load_file(dir, dir / ".gitignore");
  rules.repository_top = present.git;
  if (rules.repository_top)
    if (fs::path file = exclude_file(dir); !file.empty()) rules.exclude = load_file(dir, file);
  return rules;
}

// The rules of a folder outside the walk (an ancestor of its root): its
// ignore files are looked for by name.
FolderRules load_rules(const fs::path& dir) {
  std::error_code ec;
  return load_rules(dir, RuleFiles{.ignore = true,
                                   .gitignore = true,
                                   .git = fs::exists(fs::symlink_status(dir / ".git", ec))});
}

bool has_rules(const FolderRules& rules) { return rules.ignore || rules.gitignore || rules.exclude; }

// The verdict of the closest folder whose `member` rules have a say.
template <class Range>
Verdict closest(const Range& folders, std::optional<Gitignore> FolderRules::*member, const fs::path& path,
                bool is_dir) {
  for (const FolderRules& folder : folders) {
    const auto& rules = folder.*member;
    if (!rules) continue;
    if (Verdict v = rules->verdict(path, is_dir); v != Verdict::None) return v;
  }
  return Verdict::None;
}

EntryKind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// A directory entry's kind from its listing; a file system that does not
// say is asked, without following links.
EntryKind kind_of(DIR* dir, const struct dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR: return EntryKind::Directory;
    case DT_REG: return EntryKind::File;
    case DT_LNK: return EntryKind::Symlink;
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Other;
      return kind_of(st.st_mode);
    }
    default: return EntryKind::Other;
  }
}

class Walker {
 public:
  Walker(const fs::path& root, const WalkOptions& options, const WalkVisitor& visit)
      : root_(root), options_(options), visit_(visit) {}

  void run() {
    std::error_code ec;
    if (!fs::is_directory(root_, ec)) return;
    fs::path absolute = fs::absolute(root_, ec);
    if (ec) return;
    absolute = absolute.lexically_normal();
    if (absolute.has_relative_path() && absolute.filename().empty()) absolute = absolute.parent_path();
    // The ancestors' rules, outermost first, then the root's own.
    std::vector<fs::path> ancestors;
    for (fs::path dir = absolute.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      ancestors.push_back(dir);
      if (dir == dir.root_path()) break;
    }
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) push_rules(load_rules(*it));
    absolute_root_ = absolute;
    descend(absolute, std::string(), 1);
  }

 private:
  struct Child {
    std::string name;
    EntryKind kind;
  };

  // Lists `dir` (absolute; `relative` is the same folder below the root,
  // empty for the root), adds its rules to the chain, and visits what they
  // keep. A folder that cannot be opened yields nothing.
  void descend(const fs::path& dir, const std::string& relative, std::size_t depth) {
    std::vector<Child> children;
    RuleFiles present;
    {
      std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
      if (!listing) return;
      while (const struct dirent* entry = ::readdir(listing.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name == ".ignore") present.ignore = true;
        if (name == ".gitignore") present.gitignore = true;
        if (name == ".git") present.git = true;
        children.push_back({std::string(name), kind_of(listing.get(), *entry)});
      }
    }
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    push_rules(load_rules(dir, present));

    const std::string& dir_text = dir.native();
    const bool dir_is_slash = !dir_text.empty() && dir_text.back() == '/';
    // The chain is the same for every entry here: a folder below is popped
    // again before the next entry.
    const bool may_ignore_here = may_ignore();
    for (const Child& child : children) {
      if (options_.skip_hidden && child.name.starts_with('.')) continue;
      const bool is_dir = child.kind == EntryKind::Directory;
      if (may_ignore_here && ignored(fs::path(dir_is_slash ? dir_text + child.name : dir_text + '/' + child.name), is_dir))
        continue;
      std::string child_relative = relative.empty() ? child.name : relative + '/' + child.name;
      fs::path relative_path(child_relative);
      visit_(WalkEntry{.path = root_ / relative_path, .relative = relative_path, .depth = depth, .kind = child.kind});
      if (!is_dir || (options_.max_depth && depth >= *options_.max_depth)) continue;
      descend(dir / child.name, child_relative, depth + 1);
    }
    pop_rules();
  }

  void push_rules(FolderRules rules) {
    if (has_rules(rules)) ++folders_with_rules_;
    chain_.push_back(std::move(rules));
  }

  void pop_rules() {
    if (has_rules(chain_.back())) --folders_with_rules_;
    chain_.pop_back();
  }

  // False when nothing can ignore an entry of the current folder: no folder
  // of the chain has rules, and the global excludes cannot apply or are
  // empty. Saves building the entry's path only to be told "no".
  bool may_ignore() {
    if (folders_with_rules_ > 0) return true;
    const bool in_repository = std::ranges::any_of(chain_, &FolderRules::repository_top);
    if (!in_repository && !options_.git_ignore_outside_repository) return false;
    return !global_text().empty();
  }

  const std::string& global_text() {
    if (!global_text_) global_text_ = global_excludes_text().value_or(std::string());
    return *global_text_;
  }

  bool ignored(const fs::path& path, bool is_dir) {
    // `chain_` holds the entry's folder last; ask the closest first.
    auto folders = std::views::reverse(chain_);
    if (Verdict v = closest(folders, &FolderRules::ignore, path, is_dir); v != Verdict::None)
      return v == Verdict::Ignored;

    // Git's own rules stop at the top of the closest repository.
    std::size_t repository = chain_.size();
    for (std::size_t i = chain_.size(); i-- > 0;)
      if (chain_[i].repository_top) {
        repository = i;
        break;
      }
    const bool in_repository = repository < chain_.size();
    if (!in_repository && !options_.git_ignore_outside_repository) return false;
    const std::size_t top = in_repository ? repository : 0;
    auto git_folders = std::views::reverse(std::span(chain_).subspan(top));
    if (Verdict v = closest(git_folders, &FolderRules::gitignore, path, is_dir); v != Verdict::None)
      return v == Verdict::Ignored;
    if (in_repository && chain_[repository].exclude)
      if (Verdict v = chain_[repository].exclude->verdict(path, is_dir); v != Verdict::None)
        return v == Verdict::Ignored;

    // Global patterns anchor at the top of the repository (the top of the
    // walk outside one), as git anchors them.
    if (global_text().empty()) return false;
    const fs::path& anchor = in_repository ? chain_[repository].dir : absolute_root_;
    auto found = global_.find(anchor);
    if (found == global_.end()) found = global_.emplace(anchor, load_patterns(anchor, *global_text_)).first;
    return found->second && found->second->verdict(path, is_dir) == Verdict::Ignored;
  }

  const fs::path& root_;
  const WalkOptions& options_;
  const WalkVisitor& visit_;
  fs::path absolute_root_;
  std::vector<FolderRules> chain_;
  std::size_t folders_with_rules_ = 0;
  std::optional<std::string> global_text_;
  std::map<fs::path, std::optional<Gitignore>> global_;
};

}  // namespace

void walk(const fs::path& root, const WalkOptions& options, const WalkVisitor& visit) {
  Walker(root, options, visit).run();
}

std::vector<WalkEntry> walk_entries(const fs::path& root, const WalkOptions& options) {
  std::vector<WalkEntry> entries;
  walk(root, options, [&](const WalkEntry& entry) { entries.push_back(entry); });
  return entries;
}

}  // namespace nuvex::gitignore
