#pragma once

// A built-in MCP server for the in-process transport with one tool, "echo",
// that answers "echo: " followed by its "text" argument. Register it with
// `builtin_extension::register_builtin_extensions({{"toy", spawn_echo_server}})`;
// each connection runs on a thread of its own until the client hangs up.

#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "jsonrpc/byte_stream.hpp"
#include "jsonrpc/transport.hpp"
#include "mcp_sdk/server.hpp"

namespace nuvex::fakes {

inline void spawn_echo_server(std::unique_ptr<jsonrpc::ByteReader> in, std::unique_ptr<jsonrpc::ByteWriter> out) {
  std::thread([in = std::move(in), out = std::move(out)]() mutable {
    mcp::ServerDefinition def;
    def.server_info = base::Json{{"name", "echo"}, {"version", "1.0"}};
    mcp::ServerTool echo;
    echo.tool.name = "echo";
    echo.tool.description = "Echoes its text.";
    echo.tool.input_schema =
        base::Json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}, {"required", {"text"}}};
    echo.call = [](const base::Json& args,
                   mcp::ServerRequestContext&) -> std::expected<mcp::CallToolResult, mcp::ErrorData> {
      mcp::CallToolResult r;
      r.content.push_back(mcp::TextContent{"echo: " + args.value("text", std::string()), {}, {}});
      return r;
    };
    def.tools.push_back(std::move(echo));
    (void)mcp::serve(jsonrpc::line_transport(std::move(in), std::move(out)), std::move(def));
  }).detach();
}

}  // namespace nuvex::fakes
