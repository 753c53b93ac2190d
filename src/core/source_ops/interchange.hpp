#pragma once

// A skill, agent or project carried as a source export document: export
// reads one from disk, import creates a new source from one under a free
// name. The client keeps the document; nothing else is written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "core/sources/interchange.hpp"
#include "core/sources/roots.hpp"
#include "core/sources/source_error.hpp"
#include "protocol_types/custom_requests/sources.hpp"

namespace nuvex::source_ops {

using protocol_types::SourceEntry;
using protocol_types::SourceType;
using sources::ExportedSource;
using sources::SourceError;
using sources::SourceResult;
using sources::SourceRoot;

SourceResult<ExportedSource> export_source_with_roots(SourceType type, std::string_view path,
                                                      const std::vector<SourceRoot>& extra);

// The one source created from `document`. A skill or project whose name is
// taken becomes "<name>-imported", then "<name>-imported-2" and on; an agent
// keeps its name in a numbered file.
SourceResult<std::vector<SourceEntry>> import_sources(std::string_view document, bool global,
                                                      const std::optional<std::string>& project_dir);

}  // namespace nuvex::source_ops
