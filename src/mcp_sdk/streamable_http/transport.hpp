#pragma once

// The client side of the MCP streamable-HTTP transport, as a
// `jsonrpc::Transport`.
//
// Each message is one POST. `send` returns once the reply's head is in, and
// for an error reply the start of its body; its token bounds both waits (a
// `jsonrpc::WriteCancelled` error when it fires first). 202 carries nothing;
// a JSON body or an event stream is read on a thread of its own (one per
// open reply, so calls in flight run at once), and the server's
// requests and notifications met on the way reach `receive` like any other
// message. A reply that ends before its request's answer fails that request
// alone (a `jsonrpc::RequestFailure`). HTTP failures are
// `mcp::StreamableHttpError` values in the error; a 400, 404 or 405 answer
// to "server/discover" becomes an error answer to it, so that the classic
// handshake follows on the same transport.
//
// A connection that ran the classic "initialize" keeps the server's
// Mcp-Session-Id, sends MCP-Protocol-Version with every request, opens the
// server's event stream (GET) once initialised and ends the session with a
// DELETE when closed. A modern connection does none of that.
//
// Threading: `send` from any thread, `receive` from one; `close` from any
// thread, at any time. The DELETE runs on a thread of its own, bounded by
// `delete_timeout`; the process waits for it at exit. Destroying the
// transport closes it and joins its reader threads (each ends at once).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "jsonrpc/transport.hpp"
#include "mcp_sdk/streamable_http/event_stream.hpp"
#include "mcp_sdk/streamable_http/http.hpp"

namespace nuvex::mcp::streamable_http {

struct TransportOptions {
  std::string uri{};
  std::shared_ptr<HttpSide> http{};
  // Sent with every request after the transport's own.
  net::Headers custom_headers{};
  std::size_t max_event_line = kMaxEventLine;
  // A broken server event stream is reopened (with Last-Event-ID) this many
  // times, this far apart.
  int reopen_tries = 3;
  std::chrono::milliseconds reopen_delay{1000};
  std::chrono::milliseconds delete_timeout{2000};
};

std::unique_ptr<jsonrpc::Transport> transport(TransportOptions options);

}  // namespace nuvex::mcp::streamable_http
