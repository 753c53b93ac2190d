#pragma once

// How a tool call and a tool result are stored inside a message block: a small
// envelope saying whether it is a value or an error, plus the older shapes
// that stored sessions may still hold.

#include <expected>

#include "base/expected.hpp"
#include "base/record.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::conversation {

using base::Json;
using base::Result;

using ToolCall = base::Expected<mcp::CallToolRequestParams, mcp::ErrorData>;
using ToolResult = base::Expected<mcp::CallToolResult, mcp::ErrorData>;

// {"status":"success","value":...} or {"status":"error","error":"<display>"}.
Json write_tool_envelope(const ToolCall& call);
Json write_tool_envelope(const ToolResult& result);

Result<ToolCall> read_tool_call_envelope(Json& value);
// The result comes back already passed through `sanitize_tool_result_in_place`.
Result<ToolResult> read_tool_result_envelope(Json& value);

// A stored call whose "arguments" is not a JSON object.
struct ToolCallWithValueArguments {
  std::string name;
  Json arguments;
  mcp::CallToolRequestParams into_call_tool_request_param() &&;
};

// Removes Unicode tag characters from every text a tool result carries.
void sanitize_tool_result_in_place(ToolResult& result);
ToolResult sanitize_tool_result(ToolResult result);

}  // namespace nuvex::conversation
