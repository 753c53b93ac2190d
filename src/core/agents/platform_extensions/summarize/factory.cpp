#include "core/agents/platform_extensions/summarize/factory.hpp"

#include "core/agents/platform_extensions/summarize/summarize_client.hpp"

namespace nuvex::agents::platform_extensions::summarize {

std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context) {
  return std::make_shared<SummarizeClient>(context);
}

}  // namespace nuvex::agents::platform_extensions::summarize
