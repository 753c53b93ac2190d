#include "core/gateway/handler/session_extensions.hpp"

#include "core/plugins/mcp_servers.hpp"
#include "store/config/config.hpp"
#include "store/config/extensions.hpp"

namespace nuvex::gateway {

std::vector<config::ExtensionConfig> configured_session_extensions(const std::filesystem::path& working_dir) {
  const auto& config = config::Config::global();
  auto extensions = config::extensions::get_enabled_extensions_with_config(config);
  // Plugin discovery leaves out the project's plugins until the project is
  // trusted, and only an interactive start records that trust.
  for (auto& server : plugins::enabled_plugin_mcp_servers_with_config(working_dir, config))
    extensions.push_back(std::move(server));
  return extensions;
}

}  // namespace nuvex::gateway
