#pragma once

// The HTTP side of a remote MCP server reached over the network: the agent
// session and working directory that the MCP client put into a request's
// `_meta` travel as the headers "agent-session-id" and "agent-working-dir".
// Those two and "acp-session-id" come from no other source: whatever the
// transport hands in under these names is dropped. GET and DELETE pass
// through unchanged. Holds nothing but the wrapped client; takes no lock.

#include <memory>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp_sdk/streamable_http/http.hpp"

namespace nuvex::agents::extension_manager {

// The headers to POST `message` with: `headers` without the identity names,
// then the identity headers its `_meta` holds as strings. A value with a
// control character (other than tab) or 0x7F fails, the session id checked
// before the working directory.
base::Result<net::Headers> native_identity_headers(const base::Json& message, net::Headers headers);

std::shared_ptr<mcp::streamable_http::HttpSide> native_identity_client(
    std::shared_ptr<mcp::streamable_http::HttpSide> inner);

}  // namespace nuvex::agents::extension_manager
