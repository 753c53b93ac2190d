#include "core/agents/platform_extensions/chatrecall/factory.hpp"

#include "core/agents/platform_extensions/factories.hpp"

namespace nuvex::agents::platform_extensions::chatrecall {

// Replaced by the extension's client once it is built.
std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext&) {
  return not_available_yet("chatrecall");
}

}  // namespace nuvex::agents::platform_extensions::chatrecall
