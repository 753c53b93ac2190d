#pragma once

// A tool call as the agent keeps it (a `ToolRequest` in an assistant message,
// its `ToolResponse` in the next one) turned into what an ACP client sees:
// one announced `tool_call` and the `tool_call_update` records that complete
// it. Pure functions: nothing here sends or fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp_sdk/types/content.hpp"
#include "acp_sdk/types/tool_call.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::acp::tool_calls {

using base::Json;

// The places a tool touched, in its result's `_meta`.
inline constexpr std::string_view kToolLocationsKey = "tool_locations";

// The changing part of a `tool_call_update`; unset fields are left out.
struct ToolCallUpdateFields {
  std::optional<acp_sdk::ToolKind> kind;
  std::optional<acp_sdk::ToolCallStatus> status;
  std::optional<std::string> title;
  std::optional<std::vector<acp_sdk::ToolCallContent>> content;
  std::optional<std::vector<acp_sdk::ToolCallLocation>> locations;
  std::optional<Json> raw_input;
  std::optional<Json> raw_output;
  bool operator==(const ToolCallUpdateFields&) const = default;
};

// The update of `tool_call_id` carrying `fields` and `meta`.
acp_sdk::ToolCallUpdate make_tool_call_update(std::string tool_call_id, ToolCallUpdateFields fields,
                                              std::optional<Json> meta = std::nullopt);

// "ext: tool name · <summary of the first telling argument>".
std::string default_tool_title(std::string_view tool_name, const std::optional<Json>& arguments);

// The `tool_call` announced when the request arrives. A generated title
// replaces the default one only when `use_generated_title` is set.
acp_sdk::ToolCall build_initial_tool_call_with_message_meta(const conversation::ToolRequest& request,
                                                            const conversation::Message& message,
                                                            bool use_generated_title);

// What the response changes in the call's record. `replay` is set while a
// stored conversation is shown again: a tool that reported to the client
// itself during the live turn has its content shown then.
ToolCallUpdateFields tool_call_update_fields_from_response(const conversation::ToolResponse& response,
                                                           const conversation::ToolRequest* request, bool replay);

// {"nuvex": <the result's "__nuvex_tool_update_meta">} when it has one.
std::optional<Json> trusted_update_meta(const conversation::ToolResponse& response);

// The update that goes with a permission request for the call.
acp_sdk::ToolCallUpdate build_permission_tool_call_update(std::string tool_call_id, std::string_view tool_name,
                                                          const Json& arguments,
                                                          const std::optional<std::string>& prompt);

// Marks a result of a tool that has already shown its work to the client,
// so that a live turn does not send its output a second time.
struct AcpAwareToolMeta {
  static mcp::CallToolResult with_acp_aware_meta(mcp::CallToolResult result);
};

std::vector<mcp::Role> mcp_audience_annotations(const std::vector<acp_sdk::Role>& roles);

}  // namespace nuvex::acp::tool_calls
