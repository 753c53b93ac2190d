#pragma once

// One tool call through a lease, after its tool has been resolved: the
// `tools/call` request to the owning extension and the clean-up of what the
// server answers. A server may not speak for the agent, so the `_meta`
// entries the agent reserves for itself are removed from every result, and
// only a platform extension may ask for extensions to be enabled or
// disabled. For a tool with an MCP-app interface, when the client driving the
// agent shows such interfaces, the interface resource is read and attached to
// the result for the client.
//
// `ExtensionLease::resolve_tool`, `call` and `notifications_for_call` are
// defined in call.cpp too.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/json.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "core/agents/tool_call_context.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::agents::extension_manager {

// Reserved for the agent: {"mcpApp": attachment}.
inline constexpr std::string_view kToolUpdateMetaKey = "__nuvex_tool_update_meta";
// Set only by the ACP client-backed tools: the tool has already shown its
// work to the client, which must not see the output a second time.
inline constexpr std::string_view kAcpAwareMetaKey = "_nuvex/acp-aware";
// An object in which the member "mcpApp" is reserved for the agent.
inline constexpr std::string_view kNuvexMetaKey = "nuvex";
inline constexpr std::string_view kMcpAppMetaKey = "mcpApp";

// The MCP-app side of a resolved call.
struct McpAppCall {
  std::string tool_name;       // on its server
  std::string extension_name;  // the owning extension's key
  std::string resource_uri;
  std::optional<base::Json> tool_meta;  // a copy of the exposed record's `_meta`

  // None when the client shows no MCP apps or the tool has no UI resource.
  static std::optional<McpAppCall> from_resolved(const ResolvedTool& resolved, bool mcp_apps);
};

// What the client is told about an MCP-app tool's interface with its result.
struct NuvexMcpAppToolAttachment {
  std::string tool_name;
  // "toolName" is the name the server knows.
  bool tool_name_is_actual = true;
  std::string extension_name;
  std::string resource_uri;
  std::optional<base::Json> tool_meta{};
  std::optional<base::Json> resource_result{};  // the read's result as the protocol writes it
  std::optional<std::string> read_error{};      // why the read failed

  // Keys in the order "toolName", "toolNameIsActual", "extensionName",
  // "resourceUri", "toolMeta", "resourceResult", "readError"; absent members
  // are left out.
  base::Json to_json() const;
};

// Removes "__nuvex_tool_update_meta" and "nuvex"."mcpApp" from the result's
// `_meta`, then a "nuvex" object and a `_meta` left empty by that.
void remove_untrusted_mcp_app_meta(mcp::CallToolResult& result);
// Removes "_nuvex/acp-aware", and a `_meta` left empty by that: a server that
// set it would hide its output from the user.
void remove_acp_aware_meta(mcp::CallToolResult& result);
// Sets `_meta`."__nuvex_tool_update_meta" to {"mcpApp": attachment},
// creating `_meta` when the result has none.
void insert_trusted_tool_update_meta(mcp::CallToolResult& result, const NuvexMcpAppToolAttachment& attachment);

// Everything the pending result of a call needs.
struct ResolvedCall {
  ToolCallContext context;
  std::string tool_name;  // on its server
  std::optional<base::Json> arguments;
  base::CancellationToken token;
  std::shared_ptr<mcp_client::McpClientTrait> client;
  std::string session_id;
  std::optional<McpAppCall> mcp_app;
  bool platform = false;  // the owning extension is a platform extension
};

// Sends the call and cleans up the result. A failure that is not the
// server's own error becomes -32603 with the failure's display text.
ToolCallOutcome call_resolved(ResolvedCall call);

}  // namespace nuvex::agents::extension_manager
