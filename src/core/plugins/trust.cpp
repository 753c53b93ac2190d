#include "core/plugins/trust.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/sha256.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "store/config/paths.hpp"
#include "term/terminal_text.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxTrustedBytes = std::size_t{16} << 20;

// Fed the tree's bytes, or in `stat_only` mode each file's status instead:
// the cheap signature that tells whether the bytes must be read again.
class Fingerprint {
 public:
  explicit Fingerprint(bool stat_only = false) : stat_only_(stat_only) {}
  bool stat_only() const { return stat_only_; }
  // False once the inputs grew past the limit. `counted` stands for bytes
  // that were not read (stat-only mode).
  bool add(std::string_view path, char type, std::string_view bytes, std::size_t counted = 0) {
    total_ += path.size() + bytes.size() + counted;
    if (total_ > kMaxTrustedBytes) return false;
    // Length-prefixed, so no two different trees feed the same bytes.
    hash_.update(fmt::format("{}:{}{}{}:", path.size(), path, type, bytes.size()));
    hash_.update(bytes);
    return true;
  }
  std::string finish() { return "sha256:" + base::to_hex(hash_.finish()); }

 private:
  bool stat_only_;
  base::Sha256 hash_;
  std::size_t total_ = 0;
};

// Reads a regular file without blocking on a FIFO and without following a
// final link; none when it cannot be read.
std::optional<std::string> read_regular(const fs::path& path, std::size_t limit) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::size_t>(st.st_size) > limit) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

std::vector<std::string> sorted_children(const fs::path& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  std::ranges::sort(names);
  return names;
}

// Feeds `path` (named `rel`) into the fingerprint; `follow` follows a link at
// `path` itself. False when the limit was passed.
bool walk(Fingerprint& fp, const fs::path& path, const std::string& rel, bool follow, int depth) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return fp.add(rel, '?', "");
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = fs::read_symlink(path, ec);
    return fp.add(rel, 'l', ec ? std::string_view{} : std::string_view(target.native()));
  }
  if (S_ISDIR(st.st_mode)) {
    if (!fp.add(rel, 'd', "")) return false;
    // Deeper than any plugin needs; a loop through followed links ends here.
    if (depth > 64) return fp.add(rel, '!', "");
    for (const auto& name : sorted_children(path)) {
      if (name == ".git") continue;
      if (!walk(fp, path / name, rel + "/" + name, false, depth + 1)) return false;
    }
    return true;
  }
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::size_t>(st.st_size) > kMaxTrustedBytes) return false;
    if (fp.stat_only()) {
      return fp.add(rel, 's',
                    fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                                st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec),
                    static_cast<std::size_t>(st.st_size));
    }
    auto bytes = read_regular(path, kMaxTrustedBytes);
    return fp.add(rel, bytes ? 'f' : '?', bytes.value_or(""));
  }
  return fp.add(rel, 'o', "");
}

base::Result<base::Json> read_trust_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Json::object();
  const std::string text = NUVEX_TRY(base::read_file(path));
  base::Json doc = NUVEX_TRY(base::parse_json(text));
  if (!doc.is_object()) return base::fail("the trusted projects file is not an object");
  return doc;
}

std::atomic<UntrustedNotice> g_notice{UntrustedNotice::Log};

}  // namespace

fs::path trusted_projects_file() { return config::Paths::config_dir() / "trusted_projects.json"; }

fs::path canonical_project(const fs::path& project_dir) {
  std::error_code ec;
  auto canonical = fs::canonical(project_dir, ec);
  return ec ? project_dir.lexically_normal() : canonical;
}

namespace {

std::optional<std::string> tree_digest(const fs::path& root, bool stat_only) {
  Fingerprint fp(stat_only);
  if (!fp.add(base::to_valid_utf8(root.native()), 'p', "")) return std::nullopt;
  const fs::path plugins = root / ".agents" / "plugins";
  struct stat st {};
  if (::lstat(plugins.c_str(), &st) == 0) {
    if (!fp.add(".agents/plugins", S_ISDIR(st.st_mode) ? 'd' : 'o', "")) return std::nullopt;
    if (S_ISDIR(st.st_mode)) {
      for (const auto& name : sorted_children(plugins)) {
        if (name == ".git") continue;
        // A plugin folder that is a link counts by what it points at.
        if (!walk(fp, plugins / name, ".agents/plugins/" + name, true, 0)) return std::nullopt;
      }
    }
  }
  for (bool local : {false, true}) {
    const fs::path settings = project_settings_path(root, local);
    const std::string rel = local ? "settings.local.json" : "settings.json";
    if (::lstat(settings.c_str(), &st) != 0) continue;
    if (!walk(fp, settings, rel, false, 0)) return std::nullopt;
  }
  return fp.finish();
}

}  // namespace

std::optional<std::string> project_fingerprint(const fs::path& project_dir) {
  // Discovery runs on every agent build and skill lookup: the files are read
  // again only when their status changed since the last time.
  struct Known {
    std::optional<std::string> signature;
    std::optional<std::string> fingerprint;
  };
  static std::mutex mu;
  static std::map<fs::path, Known> known;
  const fs::path root = canonical_project(project_dir);
  auto signature = tree_digest(root, true);
  if (signature) {
    std::lock_guard lock(mu);
    if (auto it = known.find(root); it != known.end() && it->second.signature == signature)
      return it->second.fingerprint;
  }
  auto fingerprint = tree_digest(root, false);
  if (signature && fingerprint) {
    std::lock_guard lock(mu);
    known[root] = Known{signature, fingerprint};
  }
  return fingerprint;
}

TrustState trust_state(const fs::path& project_dir) {
  auto doc = read_trust_file(trusted_projects_file());
  if (!doc) {
    base::log::warn("Could not read the trusted projects file", {{"error", doc.error().full_message()}});
    return TrustState::Untrusted;
  }
  const std::string key = base::to_valid_utf8(canonical_project(project_dir).native());
  auto entry = doc->find(key);
  if (entry == doc->end() || !entry->is_object()) return TrustState::Untrusted;
  auto stored = entry->find("fingerprint");
  if (stored == entry->end() || !stored->is_string()) return TrustState::Untrusted;
  const auto now = project_fingerprint(project_dir);
  return now && *now == stored->get<std::string>() ? TrustState::Trusted : TrustState::Changed;
}

bool project_trusted(const fs::path& project_dir, const std::vector<DiscoveredPlugin>& /*plugins*/) {
  return trust_state(project_dir) == TrustState::Trusted;
}

base::Result<void> trust_project(const fs::path& project_dir) {
  auto fingerprint = project_fingerprint(project_dir);
  if (!fingerprint) return base::fail("the project's plugins are too large to be trusted");
  const fs::path file = trusted_projects_file();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  auto lock = base::FileLock::acquire(file.parent_path() / "trusted_projects.json.lock");
  if (!lock) return std::unexpected(lock.error().into_error());
  base::Json doc = NUVEX_TRY(read_trust_file(file));
  const std::string key = base::to_valid_utf8(canonical_project(project_dir).native());
  doc[key] =
      base::Json{{"fingerprint", *fingerprint}, {"trusted_at", base::format_rfc3339(std::chrono::system_clock::now())}};
  return base::write_private_file(file, base::to_pretty(doc));
}

std::string plugin_names(const std::vector<DiscoveredPlugin>& plugins) {
  std::vector<std::string> names;
  for (const auto& p : plugins) names.push_back(p.name);
  std::ranges::sort(names);
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

void set_untrusted_notice(UntrustedNotice notice) { g_notice = notice; }

void note_untrusted_project(const fs::path& project_dir, const std::vector<DiscoveredPlugin>& plugins, bool settings) {
  static std::mutex mu;
  static std::set<fs::path> told;
  const fs::path dir = canonical_project(project_dir);
  std::string what;
  if (plugins.empty()) {
    what = "untrusted project plugin settings skipped";
  } else if (settings) {
    what = fmt::format("untrusted project plugins ({}) and plugin settings skipped", plugin_names(plugins));
  } else {
    what = fmt::format("untrusted project plugins skipped ({})", plugin_names(plugins));
  }
  const std::string text = fmt::format("Warning: {} in {}; start nuvex in this folder interactively to trust them.",
                                       what, base::to_valid_utf8(dir.native()));
  {
    std::lock_guard lock(mu);
    if (!told.insert(dir).second) return;
  }
  if (g_notice == UntrustedNotice::Stderr) {
    // Plugin names and the folder come from the project's files.
    std::fprintf(stderr, "%s\n", term::clean_terminal_text(text).c_str());
  } else {
    base::log::warn(text);
  }
}

std::string trust_question(const fs::path& project_dir, const std::vector<DiscoveredPlugin>& plugins) {
  return fmt::format("Trust the plugins in {}? They run commands and start MCP servers as you: {}",
                     base::to_valid_utf8(canonical_project(project_dir).native()), plugin_names(plugins));
}

std::string trust_settings_question(const fs::path& project_dir) {
  return fmt::format("Trust the plugin settings in {}? They choose which of your plugins run here.",
                     base::to_valid_utf8(canonical_project(project_dir).native()));
}

std::string trust_changed_notice(const fs::path& project_dir) {
  return fmt::format("The plugins in {} changed since you trusted them.",
                     base::to_valid_utf8(canonical_project(project_dir).native()));
}

}  // namespace nuvex::plugins
