#pragma once

// The MCP stdio transport on the client side: messages to a child's standard
// input, from its standard output. The transport owns the child: closing or
// dropping it closes the child's input and hands the child to the reaper
// (base/child.hpp). Its stream ends when the direct child exits, even while a
// descendant keeps standard output open. The caller takes standard error
// before (it is not touched here).

#include <memory>

#include "base/child.hpp"
#include "jsonrpc/transport.hpp"

namespace nuvex::mcp {

std::unique_ptr<jsonrpc::Transport> child_transport(base::Child child);

}  // namespace nuvex::mcp
