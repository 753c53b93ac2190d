#pragma once

// Where tool-call updates of one session go: the client connection and the
// session id they name. Shared by the client-backed tools and the prompt
// turn's background label tasks, which outlive the turn that started them.

#include <memory>
#include <string>
#include <string_view>

#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "base/expected.hpp"
#include "mcp_sdk/notification.hpp"

namespace nuvex::acp::tool_calls {

struct ToolCallNotifier {
  acp_sdk::ClientConnection connection;
  std::shared_ptr<const std::string> session_id;

  // Sends `update` as a "session/update" of the session.
  base::Expected<void, jsonrpc::CallError> send(acp_sdk::ToolCallUpdate update) const {
    return connection.session_update({*session_id, std::move(update), std::nullopt});
  }
};

// A tool of this server that updates its own call (the client-backed shell
// and file tools) posts the update through the call's notifications instead,
// so it reaches the client after the call's `tool_call` and before its
// result, as every other update of the call does: the turn forwards it
// through `tool_notification_update`. Never sent to the client as it is.
inline constexpr std::string_view kCarriedToolCallUpdate = "nuvex/tool_call_update";

inline mcp::ServerNotification carried_tool_call_update(const acp_sdk::ToolCallUpdate& update) {
  return mcp::ServerNotification{std::string(kCarriedToolCallUpdate), acp_sdk::to_json(update)};
}

}  // namespace nuvex::acp::tool_calls
