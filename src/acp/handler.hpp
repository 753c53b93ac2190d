#pragma once

// Where every message of one ACP connection enters: the standard methods go
// to the connection's `NuvexAcpAgent`, in place ("initialize",
// "authenticate", the "session/cancel" notification) or as connection tasks
// (everything that may take long or talk to the client); every other request
// goes to the agent's custom-method dispatcher, and other notifications are
// dropped. Method names match byte for byte.

#include <expected>
#include <memory>
#include <string_view>

#include "acp/agent.hpp"
#include "acp_sdk/agent_side.hpp"
#include "base/expected.hpp"
#include "jsonrpc/peer.hpp"

namespace nuvex::acp {

class NuvexAcpHandler final : public acp_sdk::MessageHandler {
 public:
  explicit NuvexAcpHandler(std::shared_ptr<NuvexAcpAgent> agent) : agent_(std::move(agent)) {}

  std::string_view describe() const override { return "nuvex-acp"; }

  // Params that do not read as the matched row's record are refused with
  // invalid params before anything runs. A task that cannot be queued (the
  // connection is ending) is an internal error.
  base::Expected<void, jsonrpc::ErrorObject> handle_dispatch_from(jsonrpc::IncomingMessage& message,
                                                                  const acp_sdk::ClientConnection& connection) override;

  const std::shared_ptr<NuvexAcpAgent>& agent() const { return agent_; }

 private:
  std::shared_ptr<NuvexAcpAgent> agent_;
};

}  // namespace nuvex::acp
