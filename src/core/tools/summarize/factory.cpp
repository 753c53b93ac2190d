#include "core/tools/summarize/factory.hpp"

#include "core/tools/context.hpp"
#include "core/tools/summarize/summarize_client.hpp"

namespace nuvex::tools::summarize {

std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context) {
  return std::make_shared<SummarizeClient>(context);
}

}  // namespace nuvex::tools::summarize
