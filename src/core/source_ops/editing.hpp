#pragma once

// Creating, updating and deleting skills, agents and projects, and where a
// client's choice of place puts a new one.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "core/sources/roots.hpp"
#include "core/sources/source_error.hpp"
#include "protocol_types/custom_requests/sources.hpp"

namespace nuvex::source_ops {

using protocol_types::SourceEntry;
using protocol_types::SourceScope;
using protocol_types::SourceType;
using sources::SourceError;
using sources::SourceResult;
using sources::SourceRoot;
using Properties = std::map<std::string, base::Json>;

// Where a new source goes: the user's global sources, or a project folder.
struct ResolvedScope {
  bool global = false;
  std::optional<std::string> project_dir;
  bool operator==(const ResolvedScope&) const = default;
};

// A stored project stands for its first working folder; one without any
// (or no such project) is "Project \"<id>\" has no working directories
// configured".
SourceResult<ResolvedScope> resolve_source_scope(const SourceScope& scope);

// A new skill folder, agent file or project file. Skills and agents go to
// the scope given; projects always to the projects folder.
SourceResult<SourceEntry> create_source(SourceType type, std::string_view name, std::string_view description,
                                        std::string_view content, bool global,
                                        const std::optional<std::string>& project_dir, const Properties& properties);

// Rewrites the source at `path`; without `properties` the stored ones stay.
// A skill of a new name moves to a folder of that name; a project never
// changes its slug.
SourceResult<SourceEntry> update_source_with_roots(SourceType type, std::string_view path, std::string_view name,
                                                   std::string_view description, std::string_view content,
                                                   const std::optional<Properties>& properties,
                                                   const std::vector<SourceRoot>& extra);

SourceResult<void> delete_source_with_roots(SourceType type, std::string_view path,
                                            const std::vector<SourceRoot>& extra);

}  // namespace nuvex::source_ops
