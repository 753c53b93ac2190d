#include "core/sources/listing.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/contained_file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/sources/frontmatter.hpp"

namespace nuvex::sources {
namespace fs = std::filesystem;
using protocol_types::SourceType;

namespace {

std::string path_text(const fs::path& path) { return base::to_valid_utf8(path.native()); }

bool inside(const fs::path& path, const fs::path& root) {
  auto [p, r] = std::mismatch(path.begin(), path.end(), root.begin(), root.end());
  return r == root.end();
}

}  // namespace

SourceResult<SourceEntry> agent_source_entry_from_raw(std::string_view text, const fs::path& path, bool global,
                                                      bool writable) {
  auto parsed = parse_agent_frontmatter(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  SourceEntry entry;
  entry.type = SourceType::Agent;
  entry.name = std::move(parsed->frontmatter.name);
  entry.description = std::move(parsed->frontmatter.description);
  entry.content = std::move(parsed->body);
  entry.path = path_text(path);
  entry.global = global;
  entry.writable = writable;
  entry.properties = std::move(parsed->frontmatter.properties);
  return entry;
}

SourceResult<SourceEntry> agent_source_entry(const fs::path& path, bool global, bool writable) {
  auto text = read_source_path(path);
  if (!text) return failed("Failed to read agent file: " + text.error().message());
  return agent_source_entry_from_raw(*text, path, global, writable);
}

SourceEntry skill_source_entry(std::string name, std::string description, std::string content, std::string path,
                               bool global, std::map<std::string, base::Json> properties) {
  SourceEntry entry;
  entry.type = SourceType::Skill;
  entry.name = std::move(name);
  entry.description = std::move(description);
  entry.content = std::move(content);
  entry.path = std::move(path);
  entry.global = global;
  entry.writable = true;
  entry.properties = std::move(properties);
  return entry;
}

SourceEntry builtin_skill_entry(SourceEntry entry) {
  entry.type = SourceType::BuiltinSkill;
  entry.path = "builtin://skills/" + entry.name;
  entry.global = true;
  entry.supporting_files.clear();
  return entry;
}

std::vector<SourceEntry> list_agent_files(const std::optional<fs::path>& project_dir,
                                          const std::vector<SourceRoot>& extra) {
  std::optional<fs::path> canonical_project;
  if (project_dir) {
    std::error_code ec;
    auto canonical = fs::canonical(*project_dir, ec);
    if (!ec) canonical_project = std::move(canonical);
  }

  std::vector<SourceEntry> entries;
  std::set<std::string> seen;
  for (const auto& [root, global] : agent_roots(project_dir, extra)) {
    std::error_code ec;
    const auto canonical_root = fs::canonical(root.path, ec);
    if (ec) continue;
    if (!global && !(canonical_project && inside(canonical_root, *canonical_project))) {
      base::log::warn(fmt::format("Skipping project agent root outside the project: {}", path_text(root.path)));
      continue;
    }
    auto base_folder = base::ContainedBase::open(canonical_root);
    if (!base_folder) continue;
    fs::directory_iterator it(canonical_root, ec);
    if (ec) continue;
    // Whether a plain file of this folder is an agent file the roots accept
    // depends only on the folder, so it is asked once; a link is resolved
    // and asked on its own.
    std::optional<bool> folder_accepted;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto candidate = canonical_root / it->path().filename();
      if (candidate.extension() != ".md") continue;
      std::error_code item_ec;
      bool accepted = false;
      if (const auto own = it->symlink_status(item_ec); !item_ec && fs::is_regular_file(own)) {
        if (!folder_accepted) folder_accepted = resolve_agent_file_with_roots(candidate.native(), extra).has_value();
        accepted = *folder_accepted;
      } else {
        const auto resolved = fs::canonical(candidate, item_ec);
        if (item_ec || !fs::is_regular_file(resolved, item_ec) || !inside(resolved, canonical_root)) continue;
        accepted = resolve_agent_file_with_roots(candidate.native(), extra).has_value();
      }
      const bool writable = root.writable && accepted;
      auto text = base_folder->read_source_file(candidate.filename());
      SourceResult<SourceEntry> entry = text ? agent_source_entry_from_raw(*text, candidate, global, writable)
                                             : failed("Failed to read agent file: " + text.error().message());
      if (!entry) {
        base::log::warn(fmt::format("Skipping agent source {}: {}", path_text(candidate), entry.error().message));
        continue;
      }
      if (!seen.insert(base::to_lower(entry->name)).second) continue;
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

}  // namespace nuvex::sources
