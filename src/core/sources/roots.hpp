#pragma once

// Where agent files live: the project's agent folders, the user's, the
// configuration's, and the extra roots the ACP server was started with. Every
// call builds the list afresh; nothing is cached between calls.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "core/sources/source_error.hpp"

namespace nuvex::sources {

// A folder in which agent files may lie, besides the usual ones.
struct SourceRoot {
  std::filesystem::path path;
  bool writable = false;
  bool operator==(const SourceRoot&) const = default;
};

struct AgentRoot {
  SourceRoot root;
  bool global = false;
};

// The agent roots of one listing, in the order their files win: the
// project's three folders (when `project_dir` is given, joined as written),
// the shared agents folder, the home folder's three, the configuration's,
// then `extra` as given.
std::vector<AgentRoot> agent_roots(const std::optional<std::filesystem::path>& project_dir,
                                   const std::vector<SourceRoot>& extra);

// The folders whose agents count as global (the shared, home and
// configuration folders).
std::vector<std::filesystem::path> global_agent_dirs();

// The path with every link resolved, or the path as given when that fails.
std::filesystem::path canonicalize_or_original(const std::filesystem::path& path);

// Whether `path` lies inside `root`, both resolved, compared by whole
// components (/a/bc is not inside /a/b).
bool is_under_root(const std::filesystem::path& path, const std::filesystem::path& root);

bool is_global_agent_file(const std::filesystem::path& path);

// The canonical path of the agent file `path` names: a regular ".md" file in
// an "agents" folder of ".agents", ".nuvex" or ".claude", in a global agent
// folder or under an extra root. Anything else is "Source \"<path>\" not
// found" (invalid params).
SourceResult<std::filesystem::path> resolve_agent_file_with_roots(std::string_view path,
                                                                  const std::vector<SourceRoot>& extra);

}  // namespace nuvex::sources
