#pragma once

// Projects: one Markdown file per project in "<data>/projects", its stem (the
// slug) being the project id sessions and clients use. Projects are always
// global and writable; creating and editing them goes through the generic
// source operations, which build on these functions.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "core/sources/source_error.hpp"
#include "protocol_types/custom_requests/sources.hpp"

namespace nuvex::sources {

using ProjectResult = SourceResult<protocol_types::SourceEntry>;

// "<data>/projects"; it may not exist yet.
std::filesystem::path projects_dir();
// projects_dir()/slug.md, whether or not it exists.
std::filesystem::path project_file_path(std::string_view slug);

// The entry of one project file; none when its stem is empty or not UTF-8 or
// the file cannot be read (a link as the file itself counts as unreadable).
std::optional<protocol_types::SourceEntry> project_entry_from_file(const std::filesystem::path& file);

// Every readable "*.md" directly in the projects folder, unsorted; a missing
// folder is no projects.
SourceResult<std::vector<protocol_types::SourceEntry>> read_project_dir();

// The project named `slug`, which must be a valid skill name.
ProjectResult read_project(std::string_view slug);

// The project's "workingDirs" as stored; empty on any error.
std::vector<std::string> project_working_dirs(std::string_view slug);

// The canonical path of an existing project file that a client named.
SourceResult<std::filesystem::path> resolve_project_path(std::string_view path_text);

// The front matter's keys other than name and description; empty when the
// file cannot be read.
std::map<std::string, base::Json> read_existing_project_properties(const std::filesystem::path& file);

}  // namespace nuvex::sources
