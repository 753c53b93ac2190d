#pragma once

// The one interface through which the extension manager and its leases talk
// to an extension, whatever stands behind it: an MCP server over a
// transport, a wrapper around one, or an in-process platform extension.
// Every operation that waits takes the caller's token; all may run at the
// same time from several threads.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "core/agents/tool_call_context.hpp"
#include "mcp_sdk/client.hpp"
#include "mcp_sdk/notification.hpp"
#include "mcp_sdk/results.hpp"
#include "mcp_sdk/service_error.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::agents::mcp_client {

template <class T>
using ServiceResult = base::Expected<T, mcp::ServiceError>;

// Server notifications a subscriber may leave unread; later ones are lost to
// it alone.
inline constexpr std::size_t kSubscriberCapacity = 16;

class McpClientTrait {
 public:
  virtual ~McpClientTrait() = default;

  virtual ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                         std::optional<std::string> cursor,
                                                         const base::CancellationToken& token) = 0;
  virtual ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                       std::optional<base::Json> arguments,
                                                       const base::CancellationToken& token) = 0;
  // The listing for a turn, whose facts the client may take instead of
  // reading them; by default the session's listing.
  virtual ServiceResult<mcp::ListToolsResult> list_tools_in_turn(const TurnFacts& turn,
                                                                 std::optional<std::string> cursor,
                                                                 const base::CancellationToken& token) {
    return list_tools(turn.session_id, std::move(cursor), token);
  }
  // What the server reported at connect; asks the server nothing.
  virtual std::optional<mcp::PeerInfo> get_info() const = 0;
  virtual std::optional<std::string> get_instructions(const std::string& session_id,
                                                      const std::string& working_dir) const = 0;
  // The same for a turn, as `list_tools_in_turn` is for the listing.
  virtual std::optional<std::string> get_instructions_in_turn(const TurnFacts& turn,
                                                              const std::string& working_dir) const {
    return get_instructions(turn.session_id, working_dir);
  }
  virtual ServiceResult<mcp::ListResourcesResult> list_resources(const std::string& session_id,
                                                                 std::optional<std::string> cursor,
                                                                 const base::CancellationToken& token) = 0;
  virtual ServiceResult<mcp::ReadResourceResult> read_resource(const std::string& session_id, const std::string& uri,
                                                               const base::CancellationToken& token) = 0;
  virtual ServiceResult<mcp::ListPromptsResult> list_prompts(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) = 0;
  virtual ServiceResult<mcp::GetPromptResult> get_prompt(const std::string& session_id, const std::string& name,
                                                         const base::Json& arguments,
                                                         const base::CancellationToken& token) = 0;
  // Notifications that arrive from now on.
  virtual base::Receiver<mcp::ServerNotification> subscribe() = 0;
  // A text for the turn's context message; only platform extensions have one.
  virtual std::optional<std::string> get_moim(const std::string& session_id, std::span<const mcp::Tool> tools) {
    (void)session_id;
    (void)tools;
    return std::nullopt;
  }
};

}  // namespace nuvex::agents::mcp_client
