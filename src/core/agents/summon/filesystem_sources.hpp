#pragma once

// The recipe and agent files the summon extension finds on disk for a working
// folder (its own folders and the user's), in discovery order.

#include <filesystem>
#include <vector>

#include "protocol_types/custom_requests/sources.hpp"

namespace nuvex::summon {

// Nothing is scanned yet: the extension's disk scan fills this in.
std::vector<protocol_types::SourceEntry> discover_filesystem_sources(const std::filesystem::path& working_dir);

}  // namespace nuvex::summon
