#include "core/agents/platform_extensions/apps/factory.hpp"

#include "base/log.hpp"
#include "core/agents/platform_extensions/apps/apps_manager_client.hpp"

namespace nuvex::agents::platform_extensions::apps {

// No client when the store cannot be prepared; the agent carries on without it.
std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context) {
  auto client = AppsManagerClient::create(context);
  if (!client) {
    base::log::warn("Failed to start the apps extension: " + client.error().message());
    return nullptr;
  }
  return std::move(*client);
}

}  // namespace nuvex::agents::platform_extensions::apps
