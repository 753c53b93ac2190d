#include "core/agents/platform_extensions/chatrecall/factory.hpp"

#include "core/agents/platform_extensions/chatrecall/chatrecall_client.hpp"

namespace nuvex::agents::platform_extensions::chatrecall {

std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context) {
  // Every call reads the store; without one there is nothing to recall.
  if (!context.session_manager) return nullptr;
  return std::make_shared<ChatRecallClient>(context);
}

}  // namespace nuvex::agents::platform_extensions::chatrecall
