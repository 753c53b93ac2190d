#include "core/sources/roots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "store/config/paths.hpp"

namespace nuvex::sources {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAgentParents[] = {".agents", ".nuvex", ".claude"};

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto [p, r] = std::mismatch(path.begin(), path.end(), prefix.begin(), prefix.end());
  return r == prefix.end();
}

std::unexpected<SourceError> not_found(std::string_view path) {
  return invalid(fmt::format("Source \"{}\" not found", path));
}

}  // namespace

std::vector<fs::path> global_agent_dirs() {
  std::vector<fs::path> dirs;
  if (auto shared = config::Paths::find_dir(config::DirKind::SharedAgents)) dirs.push_back(*shared);
  if (auto home = config::Paths::home_dir())
    for (const char* parent : kAgentParents) dirs.push_back(*home / parent / "agents");
  if (auto config = config::Paths::find_dir(config::DirKind::Config)) dirs.push_back(*config / "agents");
  return dirs;
}

std::vector<AgentRoot> agent_roots(const std::optional<fs::path>& project_dir, const std::vector<SourceRoot>& extra) {
  std::vector<AgentRoot> roots;
  if (project_dir)
    for (const char* parent : kAgentParents) roots.push_back({{*project_dir / parent / "agents", true}, false});
  for (auto& dir : global_agent_dirs()) roots.push_back({{std::move(dir), true}, true});
  for (const auto& root : extra) roots.push_back({root, true});
  return roots;
}

fs::path canonicalize_or_original(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

bool is_under_root(const fs::path& path, const fs::path& root) {
  return starts_with_components(canonicalize_or_original(path), canonicalize_or_original(root));
}

bool is_global_agent_file(const fs::path& path) {
  const auto dirs = global_agent_dirs();
  return std::ranges::any_of(dirs, [&](const fs::path& dir) { return is_under_root(path, dir); });
}

SourceResult<fs::path> resolve_agent_file_with_roots(std::string_view path, const std::vector<SourceRoot>& extra) {
  if (path.empty()) return invalid("Source path must not be empty");
  std::error_code ec;
  const auto canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return not_found(path);
  if (!fs::is_regular_file(canonical, ec) || canonical.extension() != ".md") return not_found(path);

  const auto folder = canonical.parent_path();
  const auto parent = folder.parent_path().filename();
  const bool in_agents_folder =
      folder.filename() == "agents" && std::ranges::any_of(kAgentParents, [&](const char* p) { return parent == p; });
  const bool accepted = in_agents_folder || is_global_agent_file(canonical) ||
                        std::ranges::any_of(extra, [&](const SourceRoot& r) { return is_under_root(canonical, r.path); });
  if (!accepted) return not_found(path);
  return canonical;
}

}  // namespace nuvex::sources
