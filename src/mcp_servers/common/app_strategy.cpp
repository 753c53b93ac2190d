#include "mcp_servers/common/app_strategy.hpp"

#include "store/config/paths.hpp"

namespace nuvex::mcp_servers::app_strategy {

std::optional<std::filesystem::path> config_dir() { return config::Paths::find_dir(config::DirKind::Config); }

std::optional<std::filesystem::path> cache_dir() { return config::Paths::find_dir(config::DirKind::Cache); }

}  // namespace nuvex::mcp_servers::app_strategy
