#include "core/agents/platform_extensions/chatrecall/factory.hpp"

#include "core/agents/platform_extensions/chatrecall/chatrecall_client.hpp"

namespace nuvex::agents::platform_extensions::chatrecall {

std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context) {
  return std::make_shared<ChatRecallClient>(context);
}

}  // namespace nuvex::agents::platform_extensions::chatrecall
