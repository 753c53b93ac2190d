#pragma once

// The server role of the Model Context Protocol: tools, prompts, resources
// and instructions served on a JSON-RPC peer. Answers "initialize" (classic)
// and "server/discover" (modern), "ping", the list/get/read/call methods, and
// "notifications/cancelled" (cancels the handler's token).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "jsonrpc/peer.hpp"
#include "jsonrpc/transport.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::mcp {

// What a tool handler may use while it runs.
struct ServerRequestContext {
  Json meta;  // the request's `_meta`, or null
  base::CancellationToken token;
  std::shared_ptr<jsonrpc::Peer> peer;  // to notify the client or ask it something
};

struct ServerTool {
  Tool tool;
  std::function<base::Expected<CallToolResult, ErrorData>(const Json& arguments, ServerRequestContext&)> call;
};

struct ServerPrompt {
  Json prompt;  // the listed record {"name", "description", "arguments"}
  std::function<base::Expected<Json, ErrorData>(const Json& arguments, ServerRequestContext&)> get;
};

struct ServerResource {
  Json resource;  // the listed record {"uri", "name", ...}
  std::function<base::Expected<Json, ErrorData>(ServerRequestContext&)> read;  // {"contents": [...]}
};

struct ServerDefinition {
  Json server_info = Json::object();  // {"name", "version"}
  std::optional<std::string> instructions;
  std::vector<ServerTool> tools;
  std::vector<ServerPrompt> prompts;
  std::vector<ServerResource> resources;
  std::vector<std::string> protocol_versions = {"2025-11-25", "2026-07-28"};
  // The message of the -32602 refusal of a tools/call that names no tool of
  // `tools`; empty gives "Unknown tool: " and the name.
  std::string unknown_tool_message;
  // Reads a resource whose URI none of `resources` lists; without it such a
  // read is refused with -32002 "Resource not found: <uri>".
  std::function<base::Expected<Json, ErrorData>(const std::string& uri, ServerRequestContext&)> read_other_resource;
  // Answer completion/complete with an empty completion instead of refusing
  // it as an unknown method.
  bool empty_completions = false;
};

// Serves `definition` on the transport until its input ends; blocks the
// calling thread. prompts/get and resources/read of a server that has no
// prompts or resources (and no `read_other_resource`) are unknown methods,
// as for a capability it never announced. A server that cannot answer (transport failure) returns
// its error.
base::Result<void> serve(std::unique_ptr<jsonrpc::Transport> transport, ServerDefinition definition);

}  // namespace nuvex::mcp
