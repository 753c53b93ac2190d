#include "core/agents/summon/filesystem_sources.hpp"

namespace nuvex::summon {

std::vector<protocol_types::SourceEntry> discover_filesystem_sources(const std::filesystem::path&) { return {}; }

}  // namespace nuvex::summon
