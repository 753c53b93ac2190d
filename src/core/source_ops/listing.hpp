#pragma once

// The sources a client lists: skills (with those of the projects' working
// folders when asked), built-in skills, agents with the project's review
// checks, and projects. Everything is read from disk on each call.

#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "core/sources/roots.hpp"
#include "core/sources/source_error.hpp"
#include "protocol_types/custom_requests/sources.hpp"

namespace nuvex::source_ops {

using protocol_types::SourceEntry;
using protocol_types::SourceType;
using sources::SourceError;
using sources::SourceResult;
using sources::SourceRoot;

// Entries of `type` (skills and projects when none is given), sorted by the
// bytes of their names, equal names in the order found. `project_dir` is
// trimmed; blank is none.
SourceResult<std::vector<SourceEntry>> list_sources_with_roots(std::optional<SourceType> type,
                                                               const std::optional<std::string>& project_dir,
                                                               bool include_project_sources,
                                                               const std::vector<SourceRoot>& extra);

}  // namespace nuvex::source_ops
