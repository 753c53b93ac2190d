#pragma once

// The agent end of ACP over HTTP and WebSocket, as the protocol library's
// HTTP and WebSocket client streams speak it.
//
// HTTP: the client POSTs each message as JSON. An `initialize` without an
// "Acp-Connection-Id" opens a connection and is answered 200 with the
// agent's answer and the new id in that header; every later POST names the
// connection and is answered 202, its answer arriving on an event stream:
// the client GETs one stream for the connection and one per session
// ("Acp-Session-Id"), each with one receiver at a time. Session-scoped
// messages must name their session in that header. DELETE ends the
// connection.
//
// WebSocket: a GET upgrade opens a connection whose id the 101 response
// carries; each text frame is one message either way, and the first must be
// `initialize`.
//
// Either way a message that is not JSON is answered -32700 "Parse error"
// with id null (a POST with status 400) and the connection goes on; one the
// strict reader refuses for a repeated key goes to the agent as it came,
// routed by what it reads as, for the agent to refuse.
//
// Each connection becomes one `jsonrpc::Transport`, handed to the
// connection callback on a thread of its own: the callback may serve the
// connection until its input ends (`acp_sdk::serve_agent_side`), and the
// connection closes once the transport is dropped.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jsonrpc/transport.hpp"
#include "net/http_server.hpp"

namespace nuvex::acp_sdk::http {

inline constexpr std::string_view kConnectionIdHeader = "Acp-Connection-Id";
inline constexpr std::string_view kSessionIdHeader = "Acp-Session-Id";

using ConnectionCallback = std::function<void(std::unique_ptr<jsonrpc::Transport>)>;

struct AcpHttpOptions {
  // When set, a request whose Origin header is not one of these, byte for
  // byte, gets 403; requests without Origin pass.
  std::vector<std::string> allowed_origins{};
  // Agent messages kept for receivers that have not come yet; past it the
  // agent's send waits for one to take them, and a connection whose client
  // takes none for 30 s is closed.
  std::size_t max_buffered_bytes = std::size_t{64} << 20;
};

class AcpHttpServer {
 public:
  explicit AcpHttpServer(ConnectionCallback on_connection, AcpHttpOptions options = {});
  AcpHttpServer(const AcpHttpServer&) = delete;
  AcpHttpServer& operator=(const AcpHttpServer&) = delete;
  // Closes every connection and waits for their callbacks to return.
  ~AcpHttpServer();

  // The endpoint's handler, for a route that takes every method. It keeps
  // this object's state alive.
  net::RequestHandler handler() const;
  // A route serving the endpoint at `path`.
  net::ServerRoute route(std::string path) const;

  std::size_t connection_count() const;
  void close_all();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nuvex::acp_sdk::http
