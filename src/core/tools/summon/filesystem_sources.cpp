#include "core/tools/summon/filesystem_sources.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/contained_file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/recipe/recipe.hpp"
#include "core/sources/frontmatter.hpp"
#include "store/config/paths.hpp"

namespace nuvex::tools::summon {
namespace {

namespace fs = std::filesystem;
using protocol_types::SourceEntry;
using protocol_types::SourceType;

bool is_missing_field(std::string_view message) { return message.find("missing field") != std::string_view::npos; }

std::string path_text(const fs::path& path) { return base::to_valid_utf8(path.native()); }

// The folder resolved (links followed) and its regular entries with the
// wanted extension, in listing order; nothing when it cannot be listed.
std::optional<std::pair<fs::path, std::vector<std::string>>> list_files(const fs::path& dir,
                                                                         std::initializer_list<std::string_view> exts) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  fs::directory_iterator it(resolved, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    const std::string ext = name.extension().native();
    if (ext.size() < 2 || !base::is_valid_utf8(ext)) continue;
    bool wanted = false;
    for (auto want : exts) wanted = wanted || std::string_view(ext).substr(1) == want;
    if (wanted) names.push_back(name.native());
  }
  return std::pair{resolved, std::move(names)};
}

// `read_source_file` of `file` below `folder`, through the folder opened on
// the first read.
base::Result<std::string> read_in(const fs::path& folder, std::optional<base::ContainedBase>& opened,
                                  const std::string& file) {
  if (!opened) opened.emplace(NUVEX_TRY(base::ContainedBase::open(folder)));
  return opened->read_source_file(file);
}

struct AgentMetadata {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> model;
};

// "missing field `name`" when there is no name, so that the caller can tell
// a file that is no agent from a broken one.
base::Result<AgentMetadata> read_agent_metadata(const nlohmann::ordered_json& yaml) {
  if (!yaml.is_object()) return base::fail("invalid type: expected struct AgentMetadata");
  AgentMetadata out;
  auto text = [&](const char* key) -> base::Result<std::optional<std::string>> {
    const auto it = yaml.find(key);
    if (it == yaml.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return base::fail(std::string("invalid type for `") + key + "`, expected a string");
    return std::optional<std::string>(it->get<std::string>());
  };
  auto name = NUVEX_TRY(text("name"));
  if (!name) return base::fail("missing field `name`");
  out.name = std::move(*name);
  out.description = NUVEX_TRY(text("description"));
  out.model = NUVEX_TRY(text("model"));
  return out;
}

// What reading and parsing one file gave: an entry's fields, a parse
// failure's text, or nothing to say (a file that is no source).
struct Parsed {
  enum class Kind { Entry, Failed, Silent };
  Kind kind = Kind::Silent;
  std::string message;  // Failed
  std::string name;     // agents: from the front matter
  std::string description;
  std::string content;
  std::optional<std::string> model;

  static Parsed failed(std::string message) {
    Parsed out;
    out.kind = Kind::Failed;
    out.message = std::move(message);
    return out;
  }
  static Parsed entry() {
    Parsed out;
    out.kind = Kind::Entry;
    return out;
  }
};

// The identity of a file's current contents: any write changes its size or
// change time, a replacement its inode.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// A regular file (a link is no file here), small enough to be read.
std::optional<Stamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > base::kSourceFileMaxBytes) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return Stamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// Parses of files whose contents have not changed since, so that a scan
// parses only what changed; every scan still lists and stats every file.
class ParseCache {
 public:
  std::optional<Parsed> find(const std::string& key, const Stamp& stamp) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.first != stamp) return std::nullopt;
    return it->second.second;
  }
  void keep(std::string key, const Stamp& stamp, Parsed parsed) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMostEntries) entries_.clear();
    entries_.insert_or_assign(std::move(key), std::pair{stamp, std::move(parsed)});
  }

 private:
  static constexpr std::size_t kMostEntries = 4096;
  std::mutex mu_;
  std::map<std::string, std::pair<Stamp, Parsed>> entries_;
};

ParseCache& parse_cache() {
  static ParseCache cache;
  return cache;
}

Parsed parse_recipe(std::string_view text, bool lenient) {
  auto recipe = recipe::Recipe::from_content(text);
  if (!recipe) {
    std::string message = recipe.error().full_message();
    if (lenient && is_missing_field(message)) return {};
    return Parsed::failed(std::move(message));
  }
  Parsed out = Parsed::entry();
  out.description = recipe->description;
  out.content = recipe->instructions.value_or("");
  return out;
}

Parsed parse_agent(std::string_view text) {
  auto parsed = sources::parse_frontmatter(text);
  if (std::holds_alternative<sources::NoFrontmatter>(parsed)) return {};
  if (const auto* bad = std::get_if<sources::FrontmatterError>(&parsed)) {
    if (is_missing_field(bad->message)) return {};
    return Parsed::failed(bad->message);
  }
  const auto& front = std::get<sources::Frontmatter>(parsed);
  auto meta = read_agent_metadata(front.yaml);
  if (!meta) {
    std::string message = meta.error().full_message();
    if (is_missing_field(message)) return {};
    return Parsed::failed(std::move(message));
  }
  Parsed out = Parsed::entry();
  out.name = meta->name;
  out.description = meta->description ? *meta->description
                    : meta->model     ? "Agent (" + *meta->model + ")"
                                      : std::string("Agent");
  out.content = std::string(base::trim_white_space(front.body));
  out.model = meta->model;
  return out;
}

// The file's parse, from the cache while its contents are unchanged; the
// read's error when it cannot be read. `lenient` is part of the key: the
// same file parses differently with it.
base::Result<Parsed> read_and_parse(const fs::path& folder, std::optional<base::ContainedBase>& opened,
                                    const std::string& file, char kind, bool lenient) {
  const fs::path path = folder / file;
  const auto stamp = stamp_of(path);
  std::string key = std::string(1, kind) + (lenient ? "l" : "s") + path.native();
  if (stamp)
    if (auto hit = parse_cache().find(key, *stamp)) return std::move(*hit);
  auto text = NUVEX_TRY(read_in(folder, opened, file));
  Parsed parsed = kind == 'r' ? parse_recipe(text, lenient) : parse_agent(text);
  if (stamp) parse_cache().keep(std::move(key), *stamp, parsed);
  return parsed;
}

}  // namespace

void scan_recipes_from_dir(const fs::path& dir, bool lenient, std::vector<SourceEntry>& out,
                           std::set<std::string>& seen) {
  auto listed = list_files(dir, {"yaml", "json"});
  if (!listed) return;
  const auto& [folder, names] = *listed;
  // The folder's components are opened once for all its files.
  std::optional<base::ContainedBase> opened;
  for (const auto& file : names) {
    const std::string stem = fs::path(file).stem().native();
    if (stem.empty() || !base::is_valid_utf8(stem) || seen.contains(stem)) continue;
    const fs::path path = folder / file;
    auto parsed = read_and_parse(folder, opened, file, 'r', lenient);
    if (!parsed) {
      base::log::warn("Failed to read recipe " + path_text(path) + ": " + parsed.error().full_message());
      continue;
    }
    if (parsed->kind == Parsed::Kind::Failed)
      base::log::warn("Failed to parse recipe " + path_text(path) + ": " + parsed->message);
    if (parsed->kind != Parsed::Kind::Entry) continue;
    seen.insert(stem);
    SourceEntry entry;
    entry.type = SourceType::Recipe;
    entry.name = stem;
    entry.description = std::move(parsed->description);
    entry.content = std::move(parsed->content);
    entry.path = path_text(path);
    entry.writable = true;
    out.push_back(std::move(entry));
  }
}

void scan_agents_from_dir(const fs::path& dir, std::vector<SourceEntry>& out, std::set<std::string>& seen) {
  auto listed = list_files(dir, {"md"});
  if (!listed) return;
  const auto& [folder, names] = *listed;
  std::optional<base::ContainedBase> opened;
  for (const auto& file : names) {
    const fs::path path = folder / file;
    auto parsed = read_and_parse(folder, opened, file, 'a', false);
    if (!parsed) {
      base::log::warn("Failed to read agent file " + path_text(path) + ": " + parsed.error().full_message());
      continue;
    }
    if (parsed->kind == Parsed::Kind::Failed)
      base::log::warn("Failed to parse agent file " + path_text(path) + ": " + parsed->message);
    if (parsed->kind != Parsed::Kind::Entry || seen.contains(parsed->name)) continue;
    seen.insert(parsed->name);
    SourceEntry entry;
    entry.type = SourceType::Agent;
    entry.name = std::move(parsed->name);
    entry.description = std::move(parsed->description);
    entry.content = std::move(parsed->content);
    entry.path = path_text(path);
    entry.writable = true;
    if (parsed->model) entry.properties["model"] = *parsed->model;
    out.push_back(std::move(entry));
  }
}

std::vector<SourceEntry> discover_filesystem_sources(const fs::path& working_dir) {
  std::vector<SourceEntry> out;
  std::set<std::string> seen;
  const fs::path& w = working_dir;
  const std::optional<fs::path> home = config::Paths::home_dir();
  const std::optional<fs::path> config_dir = config::Paths::find_dir(config::DirKind::Config);

  scan_recipes_from_dir(w, true, out, seen);
  for (const char* sub : {".nuvex/recipes", ".agents/recipes"}) scan_recipes_from_dir(w / sub, false, out, seen);
  for (const char* sub : {".nuvex/agents", ".claude/agents", ".agents/agents"})
    scan_agents_from_dir(w / sub, out, seen);

  if (const char* recipe_path = std::getenv("NUVEX_RECIPE_PATH");
      recipe_path && base::is_valid_utf8(recipe_path)) {
    std::string_view rest = recipe_path;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) scan_recipes_from_dir(fs::path(piece), false, out, seen);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (home) scan_recipes_from_dir(*home / ".nuvex/recipes", false, out, seen);
  if (config_dir) scan_recipes_from_dir(*config_dir / "recipes", false, out, seen);
  if (home) scan_recipes_from_dir(*home / ".agents/recipes", false, out, seen);

  if (home)
    for (const char* sub : {".nuvex/agents", ".agents/agents"}) scan_agents_from_dir(*home / sub, out, seen);
  if (config_dir) scan_agents_from_dir(*config_dir / "agents", out, seen);
  if (home) scan_agents_from_dir(*home / ".claude/agents", out, seen);
  return out;
}

}  // namespace nuvex::tools::summon
