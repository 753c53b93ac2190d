#include "core/tools/chatrecall/factory.hpp"

#include "core/tools/chatrecall/chatrecall_client.hpp"
#include "core/tools/context.hpp"

namespace nuvex::tools::chatrecall {

std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context) {
  // Every call reads the store; without one there is nothing to recall.
  if (!context.session_manager) return nullptr;
  return std::make_shared<ChatRecallClient>(context);
}

}  // namespace nuvex::tools::chatrecall
