#include "acp/agent_connection.hpp"

#include <utility>

#include "acp/handler.hpp"
#include "acp/result_ext.hpp"
#include "acp/stdio_server.hpp"
#include "acp_sdk/agent_side.hpp"
#include "base/log.hpp"

namespace nuvex::acp {

base::Result<void> NuvexAgentConnection::connect_to(std::unique_ptr<jsonrpc::Transport> transport) && {
  auto server = std::move(server_);
  auto agent = internal_err(server->create_agent());
  if (!agent) {
    // The client's first messages are never answered: dropping the
    // transport ends its connection.
    transport.reset();
    server.reset();
    const auto& error = agent.error();
    const std::string data = error.data && error.data->is_string() ? error.data->get<std::string>() : error.message;
    base::log::error("ACP connection failed to start",
                     {{"connection", std::string(server::kConnectionName)}, {"error", data}});
    return base::fail(data);
  }
  auto handler = std::make_shared<NuvexAcpHandler>(std::move(*agent));
  return acp_sdk::serve_agent_side(server::kConnectionName, std::move(transport), std::move(handler));
}

acp_sdk::http::ConnectionCallback NuvexAgentConnection::connection_callback(std::shared_ptr<AcpServer> server) {
  return [server = std::move(server)](std::unique_ptr<jsonrpc::Transport> transport) {
    auto ended = NuvexAgentConnection(server).connect_to(std::move(transport));
    if (!ended) base::log::warn("ACP connection ended with an error", {{"error", ended.error().full_message()}});
  };
}

}  // namespace nuvex::acp
