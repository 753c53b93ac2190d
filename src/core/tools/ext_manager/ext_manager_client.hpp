#pragma once

// The extension-manager extension: tools with which the model finds, enables
// and disables extensions of its own session and reads their resources. It
// changes nothing itself: an enable or disable goes back to the extension
// manager as a mutation in the result's `_meta`, and resources are read
// through the turn's lease.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/tools/context.hpp"
#include "core/tools/platform_client.hpp"

namespace nuvex::tools::ext_manager {

inline constexpr std::string_view kSearchAvailableExtensions = "search_available_extensions";
inline constexpr std::string_view kManageExtensions = "manage_extensions";
inline constexpr std::string_view kListResources = "list_resources";
inline constexpr std::string_view kReadResource = "read_resource";

class ExtensionManagerClient : public PlatformClient {
 public:
  explicit ExtensionManagerClient(PlatformExtensionContext context);

  // `manage_extensions` only for a session that can be read and is no
  // subagent's. A session's type is read once (it never changes), at its
  // first listing or call.
  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) override;
  // The same from the turn's facts, with nothing read.
  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools_in_turn(const TurnFacts& turn,
                                                                     std::optional<std::string> cursor,
                                                                     const base::CancellationToken& token) override;
  // Always an in-band result.
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                           std::optional<base::Json> arguments,
                                                           const base::CancellationToken& token) override;

 private:
  // Whether the session is a subagent's; the store's error when its row
  // cannot be read.
  base::Result<bool> is_subagent(const std::string& session_id);
  // The calling turn's answer when the call comes from one, else the above.
  base::Result<bool> is_subagent(const ToolCallContext& context);
  static mcp::ListToolsResult listing(bool can_manage);

  PlatformExtensionContext context_;
  std::mutex mu_;
  std::map<std::string, bool, std::less<>> subagent_;
};

// The four declarations in listing order, `manage_extensions` among them.
std::vector<mcp::Tool> extension_manager_tools();

}  // namespace nuvex::tools::ext_manager
