#include "core/tools/apps/factory.hpp"

#include "base/log.hpp"
#include "core/tools/apps/apps_manager_client.hpp"
#include "core/tools/context.hpp"

namespace nuvex::tools::apps {

// No client when the store cannot be prepared; the agent carries on without it.
std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context) {
  auto client = AppsManagerClient::create(context);
  if (!client) {
    base::log::warn("Failed to start the apps extension: " + client.error().message());
    return nullptr;
  }
  return std::move(*client);
}

}  // namespace nuvex::tools::apps
