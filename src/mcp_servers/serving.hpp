#pragma once

// How every built-in MCP server is served, in process or over standard input
// and output: the tools listed by name, an unknown tool refused with "tool
// not found", the other requests answered as the MCP server library does,
// and the session started only by the client's `initialize`.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "jsonrpc/byte_stream.hpp"
#include "jsonrpc/transport.hpp"
#include "mcp_sdk/server.hpp"

namespace nuvex::mcp_servers {

// Serves `definition` on `transport` until the client ends the session.
// Fails only when the session never started: the input ended, broke or
// brought anything but `initialize` first (a `server/discover` probe is
// answered and does not count). Whatever ends a started session is the
// client's business, and success.
base::Result<void> serve_server(std::unique_ptr<jsonrpc::Transport> transport, mcp::ServerDefinition definition);

// Serves `definition` on a thread of its own over the pipe ends, until they
// close; returns at once. A session that fails to start is logged as
// "server error" with the server's registry name.
void spawn_and_serve(mcp::ServerDefinition definition, std::string name, std::unique_ptr<jsonrpc::ByteReader> reader,
                     std::unique_ptr<jsonrpc::ByteWriter> writer);

}  // namespace nuvex::mcp_servers
