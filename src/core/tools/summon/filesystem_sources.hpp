#pragma once

// The recipe and agent files the summon extension offers for a working
// folder: the folder itself, its own recipe and agent folders, then the
// user's, in that precedence (the first file of a name wins; recipes and
// agents share one name space). Nothing is kept between calls.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "protocol_types/custom_requests/sources.hpp"

namespace nuvex::tools::summon {

// Never fails: a folder that cannot be read is skipped silently, a file that
// cannot be read or parsed with a warning in the log.
std::vector<protocol_types::SourceEntry> discover_filesystem_sources(const std::filesystem::path& working_dir);

// One folder each; `lenient` skips, without a warning, YAML and JSON files
// that are no recipes (a required field missing).
void scan_recipes_from_dir(const std::filesystem::path& dir, bool lenient,
                           std::vector<protocol_types::SourceEntry>& out, std::set<std::string>& seen);
void scan_agents_from_dir(const std::filesystem::path& dir, std::vector<protocol_types::SourceEntry>& out,
                          std::set<std::string>& seen);

}  // namespace nuvex::tools::summon
