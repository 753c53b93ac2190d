#pragma once

// One ACP client of `nuvex serve` (HTTP or WebSocket): a fresh agent from the
// process's factory, behind the same handler as on stdio, served until the
// client goes away.

#include <memory>

#include "acp/server_factory.hpp"
#include "acp_sdk/http/acp_http_server.hpp"
#include "base/error.hpp"
#include "jsonrpc/transport.hpp"

namespace nuvex::acp {

class NuvexAgentConnection {
 public:
  explicit NuvexAgentConnection(std::shared_ptr<AcpServer> server) : server_(std::move(server)) {}

  // Blocks until the connection ends. When the agent cannot be made, the
  // transport is dropped unread (so the client's connection ends without an
  // answer) and the failure is returned as its internal-error text.
  base::Result<void> connect_to(std::unique_ptr<jsonrpc::Transport> transport) &&;

  // What the HTTP endpoint runs for each new client: one connection value
  // per client, each holding its own handle of `server`.
  static acp_sdk::http::ConnectionCallback connection_callback(std::shared_ptr<AcpServer> server);

 private:
  std::shared_ptr<AcpServer> server_;
};

}  // namespace nuvex::acp
