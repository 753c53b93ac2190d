#pragma once

// Source entries built from files, and the agents listed from the agent
// roots. Everything is read from disk on each call.

#include <filesystem>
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

namespace nuvex::sources {

using protocol_types::SourceEntry;

// An agent file's entry from its text: the front matter's name, description
// and other keys, the body as content. Fails as parse_agent_frontmatter does.
SourceResult<SourceEntry> agent_source_entry_from_raw(std::string_view text, const std::filesystem::path& path,
                                                      bool global, bool writable);
// As above, reading the file without following a link below its folder; an
// unreadable file is an internal error "Failed to read agent file: <why>".
SourceResult<SourceEntry> agent_source_entry(const std::filesystem::path& path, bool global, bool writable);

SourceEntry skill_source_entry(std::string name, std::string description, std::string content, std::string path,
                               bool global, std::map<std::string, base::Json> properties);
// A discovered built-in skill as clients see it: under "builtin://skills/".
SourceEntry builtin_skill_entry(SourceEntry entry);

// The agents of every agent root, the first file of a name (in any letter
// case) winning. A project root is read only when it resolves inside the
// project folder, so an agents folder linked elsewhere stays out; files that
// are links leaving their root, or that do not read, are skipped with a
// warning where the user would want to know.
std::vector<SourceEntry> list_agent_files(const std::optional<std::filesystem::path>& project_dir,
                                          const std::vector<SourceRoot>& extra);

}  // namespace nuvex::sources
