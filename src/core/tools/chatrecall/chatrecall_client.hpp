#pragma once

// The chat recall extension: one tool, "chatrecall", that searches the
// stored messages of other sessions by keyword or shows the opening and
// closing messages of one session.
//
// A caller that is a gateway session (a remote chat user) sees only the
// gateway sessions of its own working directory and itself; anything else
// answers as an unknown session would.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/tools/context.hpp"
#include "core/tools/platform_client.hpp"

namespace nuvex::tools::chatrecall {

inline constexpr std::string_view kExtensionName = "chatrecall";

// What a handler answers: the content items, or the failure message that
// becomes "Error: " + message.
using HandlerResult = std::expected<std::vector<mcp::Content>, std::string>;

class ChatRecallClient : public PlatformClient {
 public:
  explicit ChatRecallClient(PlatformExtensionContext context);

  static mcp::Tool tool();

  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                           std::optional<base::Json> arguments,
                                                           const base::CancellationToken& token) override;

  HandlerResult handle_chatrecall(const ToolCallContext& context, const std::string& name,
                                  const std::optional<base::Json>& arguments,
                                  const base::CancellationToken& token) const;

 private:
  HandlerResult load(const std::string& caller_id, const std::string& session_id,
                     const base::CancellationToken& token) const;
  HandlerResult search(const std::string& caller_id, const std::string& query, const base::Json& arguments,
                       const base::CancellationToken& token) const;

  PlatformExtensionContext context_;
};

}  // namespace nuvex::tools::chatrecall
