#pragma once

// Where tool-call updates of one session go: the client connection and the
// session id they name. Shared by the client-backed tools and the prompt
// turn's background label tasks, which outlive the turn that started them.

#include <memory>
#include <string>

#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "base/expected.hpp"

namespace nuvex::acp::tool_calls {

struct ToolCallNotifier {
  acp_sdk::ClientConnection connection;
  std::shared_ptr<const std::string> session_id;

  // Sends `update` as a "session/update" of the session.
  base::Expected<void, jsonrpc::CallError> send(acp_sdk::ToolCallUpdate update) const {
    return connection.session_update({*session_id, std::move(update), std::nullopt});
  }
};

}  // namespace nuvex::acp::tool_calls
